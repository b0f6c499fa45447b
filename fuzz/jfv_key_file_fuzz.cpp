// Feeds arbitrary bytes to the key-file checks, in memory, through both of
// their readers: the loader's (the strict reader, Qt's parse for what it
// refuses) and Qt's parse alone. Every input must load or raise
// VerificationError, and both must end alike: the same record, or the same
// category and message. Any other exception, crash, hang or leak is a
// finding too.
#include "vault_internal.h"
#include "verification_error_categories.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

using jf::verification::KeyFile;
using jf::verification::KeyJsonReaders;
using jf::verification::KeyType;
using jf::verification::VerificationError;

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// A load's end: the record's fields, or the error.
struct Outcome {
    std::optional<std::string> error;
    std::string record;
};

std::string text(const QString& value) { return value.toStdString(); }
std::string hex(const QByteArray& value) { return value.toHex().toStdString(); }
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& value) {
    return hex(QByteArray(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(N)));
}

Outcome load(QByteArrayView bytes, bool export_only, KeyJsonReaders readers) {
    Outcome outcome;
    try {
        const KeyFile key = jf::verification::load_key_bytes(bytes, export_only, readers);
        // Later operations branch on the type; an out-of-range value must not load.
        if (static_cast<std::uint32_t>(key.type) > static_cast<std::uint32_t>(KeyType::VaultContentVerificationKey)) {
            finding("loaded an unknown key type", std::to_string(static_cast<std::uint32_t>(key.type)));
        }
        outcome.record =
            std::to_string(static_cast<std::uint32_t>(key.type)) + ' ' + hex(key.key) + ' ' +
            hex(key.export_content_key_b64url) + ' ' + hex(key.intake_public_key) + ' ' + hex(key.intake_private_key) +
            ' ' + hex(key.deterministic_content_key) + ' ' + hex(key.deterministic_metadata_key) + ' ' +
            hex(key.deterministic_metadata_nonce) + ' ' + hex(key.deterministic_wrap_nonce) + ' ' +
            std::to_string(key.has_key) + std::to_string(key.has_deterministic_content_key) +
            std::to_string(key.has_deterministic_metadata_key) + std::to_string(key.has_deterministic_metadata_nonce) +
            std::to_string(key.has_deterministic_wrap_nonce) + std::to_string(key.deterministic) + ' ' +
            std::to_string(key.recipient_key_version) + ' ' + text(key.export_object_uuid) + ' ' +
            text(key.export_package_sha256) + ' ' + std::to_string(key.export_observed_object_version) + ' ' +
            text(key.deterministic_object_uuid) + ' ' + text(key.deterministic_vault_uuid);
    } catch (const VerificationError& error) {
        outcome.error = std::string(jf::verification::error_category_name(error.category())) + ": " + error.what();
    } catch (const std::exception& error) {
        finding("escaped", error.what());
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const bool export_only : {false, true}) {
        const Outcome loader = load(bytes, export_only, KeyJsonReaders::CanonicalFirst);
        const Outcome qt = load(bytes, export_only, KeyJsonReaders::QtOnly);
        if (loader.error != qt.error || loader.record != qt.record) {
            finding("the loader and Qt's parse disagree",
                    loader.error.value_or(loader.record) + " | " + qt.error.value_or(qt.record));
        }
    }
    return 0;
}

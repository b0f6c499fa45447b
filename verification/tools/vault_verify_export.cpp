// Export verification: the shape of everything an export key cannot verify
// (nothing is unwrapped and the metadata envelope is never decrypted), the
// object pairing, then the format 1 content check under the export content
// key.

#include "secret_cleanup.h"
#include "vault_crypto.h"
#include "vault_file_key.h"
#include "vault_internal.h"
#include "vault_verify_checks.h"

namespace jf::verification {

namespace {

const QStringList& root_sources() {
    static const QStringList sources = {QStringLiteral("root-key"), QStringLiteral("scope-key"),
                                        QStringLiteral("public-share-key")};
    return sources;
}

} // namespace

PackageInfo validate_export(const Loaded& loaded, const KeyFile& key, const PlaintextOutput* output) {
    const QJsonObject& manifest = loaded.manifest;
    if (integer(manifest, QStringLiteral("format_version")) != 1 ||
        integer(manifest, QStringLiteral("package_version")) != 1 ||
        manifest.value(QStringLiteral("format_id")).toString() != QLatin1String("jorvelfile-vault") ||
        manifest.value(QStringLiteral("package_id")).toString() != QLatin1String("jorvelfile-verification-package") ||
        manifest.value(QStringLiteral("content_encryption_algorithm")).toString() != QLatin1String("AES-256-GCM")) {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("Export verification requires a supported V1 package."));
    }
    if (!supported_v1_verification_chunk_size(
            static_cast<std::uint64_t>(integer(manifest, QStringLiteral("chunk_plaintext_size"))))) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Package chunk geometry is invalid."));
    }

    const QJsonObject metadata = manifest.value(QStringLiteral("metadata")).toObject();
    const FileKeyWrap wrap(manifest, loaded.fixed);
    const QString metadata_source = metadata.value(QStringLiteral("key_source")).toString();

    qsizetype ciphertext_bytes = 0;
    qsizetype tag_bytes = 0;
    bool wrap_valid = false;
    if (wrap.algorithm == QLatin1String("direct-content-key")) {
        wrap_valid = wrap.key_source == QLatin1String("direct-content-key") && wrap.version() == 0 &&
                     wrap.recipient_key_version() == 0 && wrap.nonce.isEmpty();
    } else if (wrap.algorithm == QLatin1String("XChaCha20-Poly1305-IETF")) {
        wrap_valid = root_sources().contains(wrap.key_source) && wrap.version() == 1 &&
                     wrap.recipient_key_version() == 0 && b64url_decode(wrap.nonce, true, 24).size() == 24;
        ciphertext_bytes = 32;
        tag_bytes = 16;
    } else if (wrap.algorithm == QLatin1String("ML-KEM-768+XChaCha20-Poly1305")) {
        wrap_valid = wrap.key_source == QLatin1String("vault-intake") && wrap.version() == 3 &&
                     wrap.recipient_key_version() != 0 && wrap.nonce.isEmpty();
        ciphertext_bytes = 1144;
        tag_bytes = 16;
    } else {
        fail(ErrorCategory::UnsupportedFormat, QStringLiteral("File-key wrap is unsupported."));
    }
    if (!wrap_valid || wrap.ciphertext.size() != ciphertext_bytes || wrap.tag.size() != tag_bytes) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("File-key wrap parameters are invalid."));
    }

    (void)checked_parent_uuid(manifest.value(QStringLiteral("object_uuid")).toString(), metadata);
    (void)b64url_decode(metadata.value(QStringLiteral("nonce")).toString(), true, 12);

    if (!known_aad_algorithm(metadata) || !envelope_values_valid(metadata)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Metadata envelope parameters are invalid."));
    }

    const QString wrapped_key = metadata.value(QStringLiteral("wrapped_key")).toString();
    bool metadata_wrap_valid = false;
    if (metadata_source == QLatin1String("vault-intake")) {
        metadata_wrap_valid = integer(metadata, QStringLiteral("wrap_algorithm")) == 3 &&
                              integer(metadata, QStringLiteral("recipient_key_version")) != 0 &&
                              b64url_decode(wrapped_key, true, format::k_intake_sealed_bytes).size() == format::k_intake_sealed_bytes;
    } else {
        const bool source_fits =
            (metadata_source == QLatin1String("direct-content-key") &&
             wrap.algorithm == QLatin1String("direct-content-key")) ||
            (metadata_source == QLatin1String("root-or-scope-key") && root_sources().contains(wrap.key_source));
        metadata_wrap_valid = source_fits && integer(metadata, QStringLiteral("wrap_algorithm")) == 0 &&
                              integer(metadata, QStringLiteral("recipient_key_version")) == 0 && wrapped_key.isEmpty();
    }
    if (!metadata_wrap_valid) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Metadata key-wrap parameters are invalid."));
    }

    if (manifest.value(QStringLiteral("object_uuid")).toString() != key.export_object_uuid) {
        fail(ErrorCategory::AuthenticationFailed, QStringLiteral("Package/key pairing failed."));
    }

    // Decoded straight from the key's bytes: no text copy of the content key
    // is left behind unwiped.
    QByteArray file_key = key_b64url_decode(key.export_content_key_b64url, true, 32);
    ScopedByteArrayCleanse key_cleanup(file_key);
    PackageInfo result = validate_v1_content(loaded, file_key, output);
    result.content_only = true;
    result.observed_object_version = key.export_observed_object_version;
    return result;
}

} // namespace jf::verification

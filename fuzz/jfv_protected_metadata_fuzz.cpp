// Feeds arbitrary bytes to the strict reader of the protected metadata and
// holds it to Qt's reader, the verifiers' other path: whatever it reads, Qt
// must read as one object with the same record, every member of the same
// kind and value. What it declines is Qt's to read, so only what it reads
// can be a finding. Besides, a crash, hang or leak.
#include "vault_protected_metadata.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

using jf::verification::ProtectedMetadata;

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "strict reader read it, but %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<ProtectedMetadata> strict = jf::verification::read_protected_metadata(bytes);
    if (!strict) {
        return 0;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        finding("Qt's reader reads no object");
    }
    if (!(*strict == jf::verification::protected_metadata_of(document.object()))) {
        finding("Qt's reader reads another record");
    }
    return 0;
}

// Feeds arbitrary bytes to the strict reader of canonical key-file JSON and
// holds its decision to Qt's parse and round trip: whatever it accepts, Qt's
// path must accept and read with the same members, kinds and values, and
// whatever it refuses, Qt's path must refuse with the same category and
// message. What it declines is Qt's to judge, so only its own decisions are
// findings. Besides, a crash, hang or leak.
#include "vault_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

using jf::verification::KeyJson;
using jf::verification::VerificationError;

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "strict reader decided, but %s\n", what);
    std::abort();
}

void expect_same_members(const KeyJson& strict, const KeyJson::Members& members, const KeyJson& qt,
                         const KeyJson::Members& qt_members) {
    if (members.size() != qt_members.size()) {
        finding("Qt's path reads another number of members");
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const KeyJson::Value& value = members[i].value;
        const KeyJson::Value& qt_value = qt_members[i].value;
        if (members[i].name != qt_members[i].name) {
            finding("Qt's path reads other names or another order");
        }
        if (value.kind != qt_value.kind) {
            finding("Qt's path reads another kind");
        }
        switch (value.kind) {
        case KeyJson::Kind::String:
            if (value.text != qt_value.text) {
                finding("Qt's path reads another string");
            }
            break;
        case KeyJson::Kind::Number:
            if (value.number != qt_value.number) {
                finding("Qt's path reads another number");
            }
            break;
        case KeyJson::Kind::Object: expect_same_members(strict, strict.object(value), qt, qt.object(qt_value)); break;
        default: finding("it gave a kind it never gives");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::optional<KeyJson> strict;
    std::optional<VerificationError> refusal;
    try {
        if (std::optional<KeyJson> read = KeyJson::read_canonical(bytes)) {
            strict.emplace(std::move(*read));
        }
    } catch (const VerificationError& error) {
        refusal.emplace(error);
    }
    if (!strict && !refusal) {
        return 0;
    }
    std::optional<KeyJson> qt;
    try {
        qt.emplace(KeyJson::read_with_qt(bytes));
    } catch (const VerificationError& error) {
        if (!refusal) {
            finding("Qt's path refuses it");
        }
        if (error.category() != refusal->category() || std::strcmp(error.what(), refusal->what()) != 0) {
            finding("Qt's path refuses it with other words");
        }
        return 0;
    }
    if (refusal) {
        finding("Qt's path accepts it");
    }
    expect_same_members(*strict, strict->root(), *qt, qt->root());
    return 0;
}

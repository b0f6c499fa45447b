// Feeds arbitrary bytes to the strict reader of canonical key-file JSON and
// compares its decision with Qt's round trip: whatever it accepts, Qt must
// read as an object, write back byte for byte, and read with the same
// members, kinds and values. What it refuses is Qt's to judge, so only its
// acceptances are findings. Besides, a crash, hang or leak.
#include "vault_internal.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

using jf::verification::KeyJson;

namespace {

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "accepted, but %s\n", what);
    std::abort();
}

QByteArray bytes_of(QByteArrayView view) { return QByteArray(view.data(), view.size()); }

void expect_same_members(const KeyJson& json, const KeyJson::Members& members, const QJsonObject& object) {
    const QStringList names = object.keys();
    if (static_cast<qsizetype>(members.size()) != names.size()) {
        finding("Qt reads another number of members");
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const QString& name = names.at(static_cast<qsizetype>(i));
        const KeyJson::Value& value = members[i].value;
        const QJsonValue qt = object.value(name);
        if (bytes_of(members[i].name) != name.toUtf8()) {
            finding("Qt reads other names or another order");
        }
        switch (value.kind) {
        case KeyJson::Kind::String:
            if (!qt.isString() || qt.toString().toUtf8() != bytes_of(value.text)) {
                finding("Qt reads another string");
            }
            break;
        case KeyJson::Kind::Number:
            if (!qt.isDouble() || qt.toDouble() != value.number ||
                qt.toInteger(-1) != static_cast<qint64>(value.number)) {
                finding("Qt reads another number");
            }
            break;
        case KeyJson::Kind::Object:
            if (!qt.isObject()) {
                finding("Qt reads no object");
            }
            expect_same_members(json, json.object(value), qt.toObject());
            break;
        default: finding("it gave a kind it never gives");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<KeyJson> json = KeyJson::read_canonical(bytes);
    if (!json) {
        return 0;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        finding("Qt reads no JSON object");
    }
    if (document.toJson(QJsonDocument::Compact) != bytes) {
        finding("Qt writes it back otherwise");
    }
    expect_same_members(*json, json->root(), document.object());
    return 0;
}

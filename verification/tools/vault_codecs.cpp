// Encodings and JSON member rules shared by every engine unit, and the
// engine's SHA-256.

#include "secret_cleanup.h"
#include "vault_internal.h"

#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUuid>

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace jf::verification {

namespace {

constexpr QByteArray::Base64Options k_b64url_options =
    QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

constexpr double k_maximum_manifest_integer = 9007199254740991.0;

} // namespace

QString b64url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(k_b64url_options));
}

namespace {

// Decodes `size` characters that passed an alphabet test (`unit(i)` is
// character i) into `decoded`; true when the text is the one canonical form
// of what it decodes to. One comparison refuses lengths 4k+1, non-zero
// spare bits and anything the decoder skipped. The padded text and the
// re-encoding hold encoded key material and are wiped; `decoded` is the
// caller's to guard.
template <typename Unit>
bool decode_canonical(qsizetype size, const Unit& unit, QByteArray& decoded) {
    // Sized once and filled in place, so the encoded key material never sits
    // in a reallocated (and unwiped) buffer.
    QByteArray padded((size + 3) / 4 * 4, '=');
    ScopedByteArrayCleanse padded_guard(padded);
    for (qsizetype i = 0; i < size; ++i) {
        char c = static_cast<char>(unit(i));
        if (c == '-') {
            c = '+';
        } else if (c == '_') {
            c = '/';
        }
        padded[i] = c;
    }

    decoded = QByteArray::fromBase64(padded);
    QByteArray reencoded = decoded.toBase64(k_b64url_options);
    ScopedByteArrayCleanse reencoded_guard(reencoded);
    bool same = reencoded.size() == size;
    for (qsizetype i = 0; same && i < size; ++i) {
        same = static_cast<char16_t>(static_cast<unsigned char>(reencoded.at(i))) == unit(i);
    }
    return same;
}

bool in_b64url_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

QByteArray b64url_decode(const QString& text, bool exact_length, int length) {
    if (text.contains(QLatin1Char('='))) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Base64url value is not canonical."));
    }
    // Compiled per call: values are short and calls few. Its '$' also matches
    // before one final line feed; the re-encoding test below refuses that.
    const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]*$"));
    if (!alphabet.match(text).hasMatch()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Base64url value is not canonical."));
    }
    QByteArray decoded;
    ScopedByteArrayCleanse decoded_guard(decoded);
    if (!decode_canonical(text.size(), [&text](qsizetype i) { return text.at(i).unicode(); }, decoded)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Base64url value has an invalid length."));
    }
    if (exact_length && decoded.size() != length) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Base64url value has an invalid length."));
    }
    decoded_guard.release();
    return decoded;
}

QByteArray key_b64url_decode(const QString& text, bool exact_length, int length) {
    try {
        return b64url_decode(text, exact_length, length);
    } catch (const VerificationError&) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key material is not canonical base64url."));
    }
}

QByteArray key_b64url_decode(const QByteArray& text, bool exact_length, int length) {
    const bool alphabet = std::all_of(text.begin(), text.end(), in_b64url_alphabet);
    QByteArray decoded;
    ScopedByteArrayCleanse decoded_guard(decoded);
    if (!alphabet ||
        !decode_canonical(
            text.size(), [&text](qsizetype i) { return static_cast<char16_t>(static_cast<unsigned char>(text.at(i))); },
            decoded) ||
        (exact_length && decoded.size() != length)) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key material is not canonical base64url."));
    }
    decoded_guard.release();
    return decoded;
}

QByteArray uuid_bytes(const QString& text) {
    static const QRegularExpression canonical_v4(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    const QUuid uuid = QUuid::fromString(text);
    if (!canonical_v4.match(text).hasMatch() || uuid.isNull()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Object UUID is not canonical lowercase UUIDv4."));
    }
    // Re-formatting refuses a text that matched only through a final line feed.
    if (uuid.toString(QUuid::WithoutBraces) != text) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Object UUID is not canonical lowercase UUIDv4."));
    }
    return uuid.toRfc4122();
}

void validate_key_uuid(const QString& text) {
    try {
        (void)uuid_bytes(text);
    } catch (const VerificationError&) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key UUID is invalid."));
    }
}

void sodium_ready() {
    // Decided once; a failed initialisation is never retried.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        fail(ErrorCategory::IoFailed, QStringLiteral("libsodium initialization failed."));
    }
}

QByteArray random_bytes(int count) {
    sodium_ready();
    QByteArray bytes(count, Qt::Uninitialized);
    randombytes_buf(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return bytes;
}

QString random_uuid() {
    QByteArray bytes = random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces);
}

std::int64_t integer(const QJsonObject& object, const QString& name) {
    const QJsonValue value = object.value(name);
    if (!value.isDouble()) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Manifest integer is invalid."));
    }
    const double number = value.toDouble();
    if (std::floor(number) != number) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Manifest integer is invalid."));
    }
    if (number < 0.0 || number > k_maximum_manifest_integer) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Manifest integer is invalid."));
    }
    return static_cast<std::int64_t>(number);
}

bool exact_keys(const QJsonObject& object, const QStringList& names) {
    QStringList present = object.keys();
    QStringList wanted = names;
    std::sort(present.begin(), present.end());
    std::sort(wanted.begin(), wanted.end());
    return present == wanted;
}

QString quote_json(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    const QString literal = QString::fromUtf8(array);
    return literal.mid(1, literal.size() - 2);
}

namespace {

// Writes into storage of a fixed size; once full it refuses every byte, and
// the form is then known to be longer than the limit.
class BoundedWriter {
public:
    BoundedWriter(char* data, qsizetype limit) noexcept : data_(data), limit_(limit) {}

    void put(char c) noexcept {
        if (used_ >= limit_) {
            full_ = true;
            return;
        }
        data_[used_++] = c;
    }
    void put(const char* text, qsizetype size) noexcept {
        for (qsizetype i = 0; i < size && !full_; ++i) {
            put(text[i]);
        }
    }
    bool full() const noexcept { return full_; }
    qsizetype used() const noexcept { return used_; }

private:
    char* data_;
    qsizetype limit_;
    qsizetype used_ = 0;
    bool full_ = false;
};

// Wipes a text copy handed out by the document, on every path.
class ScopedStringCleanse {
public:
    explicit ScopedStringCleanse(QString& text) noexcept : text_(text) {}
    ~ScopedStringCleanse() {
        if (!text_.isEmpty()) {
            secure_cleanse_memory(text_.data(), static_cast<std::size_t>(text_.size()) * sizeof(QChar));
        }
    }
    ScopedStringCleanse(const ScopedStringCleanse&) = delete;
    ScopedStringCleanse& operator=(const ScopedStringCleanse&) = delete;

private:
    QString& text_;
};

void put_unit_escape(BoundedWriter& out, char16_t unit) {
    static constexpr char k_hex[] = "0123456789abcdef";
    const char escape[] = {'\\', 'u', k_hex[(unit >> 12) & 0xF], k_hex[(unit >> 8) & 0xF], k_hex[(unit >> 4) & 0xF],
                           k_hex[unit & 0xF]};
    out.put(escape, sizeof escape);
}

// The string as Qt's writer spells it: the two-character escapes for the
// quote, the backslash, \b \f \n \r \t; every other control below 0x20 and
// every unpaired surrogate as a lower-case \u escape; all else, DEL and '/'
// included, as UTF-8.
void put_string(BoundedWriter& out, const QString& text) {
    out.put('"');
    const qsizetype size = text.size();
    const QChar* units = text.constData();
    for (qsizetype i = 0; i < size && !out.full(); ++i) {
        const char16_t unit = units[i].unicode();
        switch (unit) {
        case u'"': out.put("\\\"", 2); continue;
        case u'\\': out.put("\\\\", 2); continue;
        case u'\b': out.put("\\b", 2); continue;
        case u'\f': out.put("\\f", 2); continue;
        case u'\n': out.put("\\n", 2); continue;
        case u'\r': out.put("\\r", 2); continue;
        case u'\t': out.put("\\t", 2); continue;
        default: break;
        }
        if (unit < 0x20) {
            put_unit_escape(out, unit);
        } else if (unit < 0x80) {
            out.put(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.put(static_cast<char>(0xC0 | (unit >> 6)));
            out.put(static_cast<char>(0x80 | (unit & 0x3F)));
        } else if (QChar::isHighSurrogate(unit) && i + 1 < size && units[i + 1].isLowSurrogate()) {
            const char32_t point = QChar::surrogateToUcs4(unit, units[i + 1].unicode());
            ++i;
            out.put(static_cast<char>(0xF0 | (point >> 18)));
            out.put(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
            out.put(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            out.put(static_cast<char>(0x80 | (point & 0x3F)));
        } else if (QChar::isSurrogate(unit)) {
            put_unit_escape(out, unit);
        } else {
            out.put(static_cast<char>(0xE0 | (unit >> 12)));
            out.put(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.put(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    out.put('"');
}

// The text copy a string value hands out is wiped once written.
void put_wiped_string(BoundedWriter& out, QString text) {
    ScopedStringCleanse guard(text);
    put_string(out, text);
}

void put_value(BoundedWriter& out, const QJsonValue& value);

void put_object(BoundedWriter& out, const QJsonObject& object) {
    out.put('{');
    bool first = true;
    // The object's own order, which is the order Qt writes.
    for (auto it = object.constBegin(); it != object.constEnd() && !out.full(); ++it) {
        if (!first) {
            out.put(',');
        }
        first = false;
        // Member names are the format's names, not key text.
        put_string(out, it.key());
        out.put(':');
        put_value(out, it.value());
    }
    out.put('}');
}

void put_array(BoundedWriter& out, const QJsonArray& array) {
    out.put('[');
    for (qsizetype i = 0; i < array.size() && !out.full(); ++i) {
        if (i != 0) {
            out.put(',');
        }
        put_value(out, array.at(i));
    }
    out.put(']');
}

void put_value(BoundedWriter& out, const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Object: put_object(out, value.toObject()); return;
    case QJsonValue::Array: put_array(out, value.toArray()); return;
    case QJsonValue::String: put_wiped_string(out, value.toString()); return;
    case QJsonValue::Bool: value.toBool() ? out.put("true", 4) : out.put("false", 5); return;
    case QJsonValue::Double: {
        // A number holds no key text, so Qt's own writer spells it: its
        // integer and shortest-double forms are then ours by construction.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        out.put(wrapped.constData() + 1, wrapped.size() - 2);
        return;
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined: out.put("null", 4); return;
    }
}

} // namespace

bool write_compact_json(const QJsonDocument& document, QByteArray& out, qsizetype limit) {
    out = QByteArray(limit, '\0');
    BoundedWriter writer(out.data(), limit);
    if (document.isArray()) {
        put_array(writer, document.array());
    } else if (document.isObject()) {
        put_object(writer, document.object());
    }
    if (writer.full()) {
        return false;
    }
    // Shrinking keeps the storage, so nothing written is left outside `out`.
    out.truncate(writer.used());
    return true;
}

std::array<unsigned char, 32> array32(QByteArray bytes) {
    std::array<unsigned char, 32> key{};
    if (bytes.size() != static_cast<qsizetype>(key.size())) {
        secure_cleanse(bytes);
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Expected a 32-byte key."));
    }
    std::memcpy(key.data(), bytes.constData(), key.size());
    secure_cleanse(bytes);
    return key;
}

// ---- SHA-256 ---------------------------------------------------------------

void Sha256::ContextFree::operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // A context OpenSSL could not allocate is an initialisation failure like
    // any other: it must reach the user as io_failed with its message.
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        fail(ErrorCategory::IoFailed, QStringLiteral("SHA-256 initialisation failed."));
    }
}

void Sha256::update(const void* data, std::size_t size) {
    if (size == 0) {
        return;
    }
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) {
        fail(ErrorCategory::IoFailed, QStringLiteral("SHA-256 computation failed."));
    }
}

bool Sha256::update_from(QIODevice& device, qint64 limit) {
    constexpr qint64 k_block_bytes = 65536;
    QByteArray block(k_block_bytes, Qt::Uninitialized);
    // Read until the device says there is no more: a pipe or a kernel file
    // reports size 0 up front, so the size cannot end the loop.
    for (qint64 remaining = limit;;) {
        if (remaining == 0) {
            return true;
        }
        const qint64 wanted = remaining < 0 ? k_block_bytes : std::min(remaining, k_block_bytes);
        const qint64 read = device.read(block.data(), wanted);
        if (read < 0) {
            return false;
        }
        if (read == 0) {
            return limit < 0 && device.atEnd();
        }
        update(block.constData(), static_cast<std::size_t>(read));
        if (remaining > 0) {
            remaining -= read;
        }
    }
}

QByteArray Sha256::finish() {
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(digest.data()), &size) != 1) {
        fail(ErrorCategory::IoFailed, QStringLiteral("SHA-256 computation failed."));
    }
    digest.resize(static_cast<qsizetype>(size));
    return digest;
}

QString Sha256::finish_hex() { return hex(finish()); }

QString Sha256::hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

} // namespace jf::verification

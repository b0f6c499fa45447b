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

constexpr QByteArray::Base64Options k_b64url_options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

} // namespace

QString b64url(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64(k_b64url_options)); }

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
    if (!decode_canonical(
            text.size(), [&text](qsizetype i) { return text.at(i).unicode(); }, decoded)) {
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

qsizetype b64url_decoded_size(qsizetype size) {
    if (size < 0 || size % 4 == 1) {
        return -1;
    }
    return size / 4 * 3 + (size % 4 == 0 ? 0 : size % 4 - 1);
}

namespace {

// The 6-bit value of a base64url character, or -1 outside the alphabet.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '-' ? 62 : c == '_' ? 63 : -1;
}

} // namespace

bool b64url_decode_into(QByteArrayView text, unsigned char* out) {
    const qsizetype size = text.size();
    if (b64url_decoded_size(size) < 0) {
        return false;
    }
    // Four characters make three bytes; a tail of two or three characters
    // makes one or two, and the bits it holds beyond them must be zero, so
    // that each byte string has exactly one text. The group holds key bytes
    // and is wiped however the decoding ends.
    std::uint32_t group = 0;
    const auto done = [&group](bool decoded) {
        secure_cleanse_memory(&group, sizeof group);
        return decoded;
    };
    for (qsizetype at = 0; at < size; at += 4) {
        const qsizetype left = std::min<qsizetype>(4, size - at);
        group = 0;
        for (qsizetype i = 0; i < 4; ++i) {
            const int value = i < left ? sextet(text[at + i]) : 0;
            if (value < 0) {
                return done(false);
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        const qsizetype bytes = left - 1;
        if ((left == 2 && (group & 0xFFFF) != 0) || (left == 3 && (group & 0xFF) != 0)) {
            return done(false);
        }
        for (qsizetype i = 0; i < bytes; ++i) {
            *out++ = static_cast<unsigned char>(group >> (16 - 8 * i));
        }
    }
    return done(true);
}

QByteArray key_b64url_decode(const QByteArray& text, bool exact_length, int length) {
    const qsizetype size = b64url_decoded_size(text.size());
    if (size < 0 || (exact_length && size != length)) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key material is not canonical base64url."));
    }
    QByteArray decoded(size, Qt::Uninitialized);
    ScopedByteArrayCleanse decoded_guard(decoded);
    if (!b64url_decode_into(text, reinterpret_cast<unsigned char*>(decoded.data()))) {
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

void VaultVerification::initialize_libsodium() { sodium_ready(); }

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

std::int64_t manifest_integer(std::optional<double> number) {
    if (!number || std::floor(*number) != *number || *number < 0.0 ||
        *number > static_cast<double>(format::k_manifest_integer_maximum)) {
        fail(ErrorCategory::PackageStructureInvalid, QStringLiteral("Manifest integer is invalid."));
    }
    return static_cast<std::int64_t>(*number);
}

std::int64_t integer(const QJsonObject& object, const QString& name) {
    const QJsonValue value = object.value(name);
    return manifest_integer(value.isDouble() ? std::optional(value.toDouble()) : std::nullopt);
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

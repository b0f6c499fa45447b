// Key files: the loader that accepts exactly the six key-file shapes, the
// export-key test, and the wipe of a loaded key file.

#include "secret_cleanup.h"
#include "vault_internal.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jf::verification {

namespace {

constexpr qsizetype k_key_file_maximum_bytes = 65536;

QStringList with_base(std::initializer_list<const char*> names) {
    QStringList list{QStringLiteral("schema_version"), QStringLiteral("key_type")};
    for (const char* name : names) {
        list.append(QString::fromLatin1(name));
    }
    return list;
}

bool matches(const char* pattern, const QString& text) {
    return QRegularExpression(QString::fromLatin1(pattern)).match(text).hasMatch();
}

// A text member that holds key material, as its Latin-1 bytes (one byte per
// UTF-16 unit, so lengths agree and a character outside the alphabet stays
// outside it). The text copy that the JSON value hands out is wiped before it
// is freed; the caller guards the bytes. A member that is not a string reads
// as empty, as its text would.
QByteArray key_text_bytes(const QJsonObject& object, const QString& name) {
    QString text = object.value(name).toString();
    QByteArray bytes = text.toLatin1();
    if (!text.isEmpty()) {
        secure_cleanse_memory(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    return bytes;
}

// A key or nonce member of exactly N bytes decoded into the record; the text's
// bytes and the decoded bytes are wiped whatever the path.
template <std::size_t N>
void decode_member_into(std::array<unsigned char, N>& target, const QJsonObject& object, const QString& name) {
    QByteArray text = key_text_bytes(object, name);
    ScopedByteArrayCleanse text_guard(text);
    QByteArray decoded = key_b64url_decode(text, true, static_cast<int>(N));
    ScopedByteArrayCleanse decoded_guard(decoded);
    std::memcpy(target.data(), decoded.constData(), N);
}

// A key member of any length, decoded; the caller stores the result at once,
// so the record's destructor wipes it even when a later check refuses it.
QByteArray decode_member(const QJsonObject& object, const QString& name, bool exact_length, int length) {
    QByteArray text = key_text_bytes(object, name);
    ScopedByteArrayCleanse text_guard(text);
    return key_b64url_decode(text, exact_length, length);
}

// "^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$" over exactly 43 characters: the
// canonical base64url form of 32 bytes, tested on the bytes themselves.
bool canonical_content_key_text(const QByteArray& text) {
    if (text.size() != 43) {
        return false;
    }
    for (qsizetype i = 0; i < 42; ++i) {
        const char c = text.at(i);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return std::string_view("AEIMQUYcgkosw048").find(text.at(42)) != std::string_view::npos;
}

void load_export_fields(const QJsonObject& object, KeyFile& result) {
    const QStringList export_set = with_base(
        {"content_key", "object_uuid", "observed_object_version", "package_sha256", "verification_scope"});
    QByteArray content_key = key_text_bytes(object, QStringLiteral("content_key"));
    ScopedByteArrayCleanse content_key_guard(content_key);
    const QString package_sha256 = object.value(QStringLiteral("package_sha256")).toString();
    const QJsonValue observed = object.value(QStringLiteral("observed_object_version"));
    const double version = observed.toDouble();
    const bool valid = exact_keys(object, export_set) &&
                       object.value(QStringLiteral("verification_scope")).toString() ==
                           QStringLiteral("content-and-layout") &&
                       canonical_content_key_text(content_key) &&
                       package_sha256.size() == 64 && matches("^[0-9a-f]{64}$", package_sha256) &&
                       observed.isDouble() && version >= 1.0 && version <= 2147483647.0 &&
                       std::floor(version) == version;
    if (!valid) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export key fields are invalid."));
    }
    result.type = KeyType::VaultContentVerificationKey;
    // Handed over, not copied: the record's destructor wipes the one copy.
    result.export_content_key_b64url = std::move(content_key);
    result.export_object_uuid = object.value(QStringLiteral("object_uuid")).toString();
    validate_key_uuid(result.export_object_uuid);
    result.export_package_sha256 = package_sha256;
    result.export_observed_object_version = static_cast<std::uint64_t>(version);
}

void load_intake_fields(const QJsonObject& object, KeyFile& result) {
    bool valid_set = false;
    for (const bool with_public : {true, false}) {
        for (const bool with_private : {true, false}) {
            if (!with_public && !with_private) {
                continue;
            }
            QStringList set = with_base({"algorithm", "recipient_key_version"});
            if (with_public) {
                set.append(QStringLiteral("public_key"));
            }
            if (with_private) {
                set.append(QStringLiteral("private_key"));
            }
            valid_set = valid_set || exact_keys(object, set);
            set.append(QStringLiteral("deterministic"));
            valid_set = valid_set || exact_keys(object, set);
        }
    }
    if (!valid_set || object.value(QStringLiteral("algorithm")).toString() != QStringLiteral("ML-KEM-768") ||
        !object.value(QStringLiteral("recipient_key_version")).isDouble()) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake key file fields are invalid."));
    }
    const std::int64_t recipient_key_version = integer(object, QStringLiteral("recipient_key_version"));
    if (recipient_key_version == 0) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake key file fields are invalid."));
    }
    result.type = KeyType::VaultIntakeKey;
    result.recipient_key_version = static_cast<std::uint64_t>(recipient_key_version);

    if (object.contains(QStringLiteral("public_key"))) {
        const QJsonValue public_key = object.value(QStringLiteral("public_key"));
        if (!public_key.isString()) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake public key is invalid."));
        }
        result.intake_public_key =
            decode_member(object, QStringLiteral("public_key"), true, format::k_intake_public_key_bytes);
    }
    if (object.contains(QStringLiteral("private_key"))) {
        const QJsonValue private_key = object.value(QStringLiteral("private_key"));
        if (!private_key.isString()) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake private key is invalid."));
        }
        // Stored before its length is judged, so a refused key is still wiped
        // by the record's destructor.
        result.intake_private_key = decode_member(object, QStringLiteral("private_key"), false, 0);
        if (result.intake_private_key.size() != format::k_intake_seed_bytes &&
            result.intake_private_key.size() != format::k_intake_private_key_bytes) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake private key has an invalid length."));
        }
    }
}

void load_deterministic_fields(const QJsonObject& object, KeyFile& result) {
    const QJsonValue value = object.value(QStringLiteral("deterministic"));
    const QJsonObject fixture = value.toObject();
    if (!value.isObject() || fixture.isEmpty() || fixture.size() > 7) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key fields are invalid."));
    }
    static const QStringList k_names = {
        QStringLiteral("content_key"),    QStringLiteral("fixture_chunk_plaintext_size"),
        QStringLiteral("metadata_key"),   QStringLiteral("metadata_nonce"),
        QStringLiteral("object_uuid"),    QStringLiteral("vault_uuid"),
        QStringLiteral("wrap_nonce"),
    };
    QStringList names = fixture.keys();
    std::sort(names.begin(), names.end());
    for (const QString& name : names) {
        if (!k_names.contains(name)) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key fields are invalid."));
        }
        if (name == QStringLiteral("fixture_chunk_plaintext_size")) {
            if (!fixture.value(name).isDouble() ||
                integer(fixture, name) != static_cast<std::int64_t>(format::k_fixture_chunk_plaintext_bytes)) {
                fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key fields are invalid."));
            }
        } else if (!fixture.value(name).isString()) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key fields are invalid."));
        }
    }
    result.deterministic = true;

    auto text = [&fixture](const char* name) { return fixture.value(QString::fromLatin1(name)).toString(); };
    auto has = [&fixture](const char* name) { return fixture.contains(QString::fromLatin1(name)); };
    if (has("content_key")) {
        decode_member_into(result.deterministic_content_key, fixture, QStringLiteral("content_key"));
        result.has_deterministic_content_key = true;
    }
    if (has("metadata_key")) {
        decode_member_into(result.deterministic_metadata_key, fixture, QStringLiteral("metadata_key"));
        result.has_deterministic_metadata_key = true;
    }
    if (has("metadata_nonce")) {
        decode_member_into(result.deterministic_metadata_nonce, fixture, QStringLiteral("metadata_nonce"));
        result.has_deterministic_metadata_nonce = true;
    }
    if (has("object_uuid")) {
        result.deterministic_object_uuid = text("object_uuid");
        validate_key_uuid(result.deterministic_object_uuid);
    }
    if (has("vault_uuid")) {
        result.deterministic_vault_uuid = text("vault_uuid");
        validate_key_uuid(result.deterministic_vault_uuid);
    }
    if (has("wrap_nonce")) {
        decode_member_into(result.deterministic_wrap_nonce, fixture, QStringLiteral("wrap_nonce"));
        result.has_deterministic_wrap_nonce = true;
    }
}

} // namespace

void cleanse_key_file_material(KeyFile& key) noexcept {
    secure_cleanse(key.key);
    secure_cleanse(key.export_content_key_b64url);
    secure_cleanse(key.intake_public_key);
    secure_cleanse(key.intake_private_key);
    secure_cleanse(key.deterministic_content_key);
    secure_cleanse(key.deterministic_metadata_key);
    secure_cleanse(key.deterministic_metadata_nonce);
    secure_cleanse(key.deterministic_wrap_nonce);
    key.has_key = false;
    key.has_deterministic_content_key = false;
    key.has_deterministic_metadata_key = false;
    key.has_deterministic_metadata_nonce = false;
    key.has_deterministic_wrap_nonce = false;
    key.deterministic = false;
    key.recipient_key_version = 0;
}

// The fields' own move hands every member over: fixed arrays are copied and
// then wiped in the source, byte arrays move their storage.
KeyFile::KeyFile(KeyFile&& other) noexcept : KeyFileFields(std::move(other)) { cleanse_key_file_material(other); }

KeyFile::~KeyFile() { cleanse_key_file_material(*this); }

KeyFile load_verification_key(const QString& path, bool export_only) {
    // O_NONBLOCK: a FIFO must fail the type test below, not block the open
    // until a writer appears. It changes nothing for a regular file.
    const QByteArray native = QFile::encodeName(path);
    Descriptor fd(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not open key file."));
    }
    // Every test is made on the open descriptor, so the file checked is the
    // file read.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Key file must be a regular file."));
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Key-file permissions must be owner-only."));
    }
    if (status.st_size <= 0 || status.st_size > k_key_file_maximum_bytes) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file size is invalid."));
    }

    // Read straight from the descriptor into one buffer sized once, so no
    // unwiped copy of the key bytes is left in a file object's buffer.
    QByteArray bytes(k_key_file_maximum_bytes + 1, '\0');
    ScopedByteArrayCleanse bytes_guard(bytes);
    const std::int64_t total = read_fully(fd.get(), bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (total < 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read key file."));
    }
    if (total > k_key_file_maximum_bytes) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file size is invalid."));
    }
    if (total == 0) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read key file."));
    }
    bytes.truncate(static_cast<qsizetype>(total));

    // Every key member is read through key_text_bytes, never kept as a text.
    // What cannot be wiped is the parsed document's own storage: it holds each
    // string value as parsed, as its 8-bit bytes when the text is all ASCII (as
    // every key text is) and as UTF-16 otherwise, and Qt frees it, and any
    // buffer it outgrew while parsing, without overwriting it. So 8-bit copies
    // of key text can outlive the load in freed heap; no UTF-16 copy of it and
    // no decoded key bytes do.
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file is invalid."));
    }
    // Canonical means Qt's compact form of the document reproduces the bytes.
    // Qt's own writer would leave an unwiped UTF-16 copy of every string and
    // its grown buffers behind, so the same form is written by our writer,
    // which wipes each text as it goes; a longer form stops at the limit.
    QByteArray compact;
    ScopedByteArrayCleanse compact_guard(compact);
    if (!write_compact_json(document, compact, bytes.size()) || compact != bytes) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file must be canonical compact JSON."));
    }
    const QJsonObject object = document.object();
    const QJsonValue schema_version = object.value(QStringLiteral("schema_version"));
    const QJsonValue key_type_value = object.value(QStringLiteral("key_type"));
    if (!schema_version.isDouble() || schema_version.toInteger(0) != 1 || !key_type_value.isString()) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file version is unsupported."));
    }

    KeyFile result;
    const QString key_type = key_type_value.toString();
    if (export_only && key_type != QStringLiteral("vault-content-verification-key")) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export verification requires a Vault export key."));
    }
    if (key_type == QStringLiteral("vault-content-verification-key")) {
        load_export_fields(object, result);
        return result;
    }
    if (key_type == QStringLiteral("direct-content-key")) {
        if (!exact_keys(object, with_base({"content_key", "deterministic"})) &&
            !exact_keys(object, with_base({"content_key"}))) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file fields are invalid."));
        }
        result.type = KeyType::DirectContentKey;
        decode_member_into(result.key, object, QStringLiteral("content_key"));
        result.has_key = true;
    } else if (key_type == QStringLiteral("root-key") || key_type == QStringLiteral("scope-key") ||
               key_type == QStringLiteral("public-share-key")) {
        if ((!exact_keys(object, with_base({"key"})) && !exact_keys(object, with_base({"key", "deterministic"}))) ||
            !object.value(QStringLiteral("key")).isString()) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key material is missing."));
        }
        result.type = key_type == QStringLiteral("root-key")    ? KeyType::RootKey
                      : key_type == QStringLiteral("scope-key") ? KeyType::ScopeKey
                                                                 : KeyType::PublicShareKey;
        decode_member_into(result.key, object, QStringLiteral("key"));
        result.has_key = true;
    } else if (key_type == QStringLiteral("vault-intake-key")) {
        load_intake_fields(object, result);
    } else {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Unknown key type."));
    }

    if (object.contains(QStringLiteral("deterministic"))) {
        load_deterministic_fields(object, result);
    }
    return result;
}

void require_export_key(const KeyFile& key) {
    if (key.type != KeyType::VaultContentVerificationKey || key.export_content_key_b64url.size() != 43 ||
        key.export_package_sha256.size() != 64 || key.export_observed_object_version < 1 ||
        key.export_observed_object_version > 2147483647) {
        fail(ErrorCategory::InvalidInvocation,
             QStringLiteral("Export verification requires a valid Vault export key."));
    }
}

KeyFile VaultVerification::load_key_file(const QString& path) { return load_verification_key(path, false); }

KeyFile VaultVerification::load_export_key_file(const QString& path) { return load_verification_key(path, true); }

} // namespace jf::verification

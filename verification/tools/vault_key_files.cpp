// Key files: the loader that accepts exactly the six key-file shapes, the
// export-key test, and the wipe of a loaded key file.

#include "secret_cleanup.h"
#include "vault_internal.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace jf::verification {

namespace {

constexpr std::int64_t k_key_file_maximum_bytes = 65536;
// The one key-file layout there is: `schema_version` 1.
constexpr double k_key_file_schema_version = 1.0;
// An export key's content key is kept as its text: 32 bytes in canonical
// base64url. Its package digest is 64 lower-case hex digits.
constexpr std::size_t k_export_content_key_text_bytes = 43;
constexpr std::size_t k_sha256_hex_digits = 64;
// The object version an export key was issued at, 1 to 2^31-1.
constexpr std::uint64_t k_maximum_observed_object_version = 2147483647;

using Kind = KeyJson::Kind;
using Members = KeyJson::Members;
using Value = KeyJson::Value;

std::string_view view_of(QByteArrayView bytes) { return {bytes.data(), static_cast<std::size_t>(bytes.size())}; }

bool has(const Members& object, std::string_view name) { return KeyJson::value(object, name).kind != Kind::Missing; }

// A text member, read as text: a member that is not a string reads as empty.
std::string_view member_text(const Members& object, std::string_view name) {
    return view_of(KeyJson::value(object, name).text);
}

// A text that is not secret (a UUID, a digest), for the record.
QString public_text(const Members& object, std::string_view name) {
    const QByteArrayView text = KeyJson::value(object, name).text;
    return QString::fromLatin1(text.data(), text.size());
}

// The member names are exactly `schema_version`, `key_type` and `names`.
bool exact_members(const Members& object, std::initializer_list<std::string_view> names) {
    std::vector<std::string_view> wanted{"schema_version", "key_type"};
    wanted.insert(wanted.end(), names.begin(), names.end());
    std::sort(wanted.begin(), wanted.end());
    // The members are in name order already.
    return object.size() == wanted.size() && std::equal(object.begin(), object.end(), wanted.begin(),
                                                        [](const KeyJson::Member& member, std::string_view name) {
                                                            return view_of(member.name) == name;
                                                        });
}

// The manifest integer rule on a key file's value.
std::int64_t manifest_integer(const Value& value) {
    return jf::verification::manifest_integer(value.kind == Kind::Number ? std::optional(value.number) : std::nullopt);
}

[[noreturn]] void not_canonical_key() {
    fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key material is not canonical base64url."));
}

// A key or nonce member of exactly N bytes, decoded straight into the
// record, whose destructor wipes it whatever happens next. A member that is
// not a string reads as empty, which no N accepts.
template <std::size_t N>
void decode_member_into(std::array<unsigned char, N>& target, const Value& value) {
    if (b64url_decoded_size(value.text.size()) != static_cast<qsizetype>(N) ||
        !b64url_decode_into(value.text, target.data())) {
        not_canonical_key();
    }
}

// A key member of any length, or of exactly `length` bytes, decoded straight
// into its place in the record, sized once.
void decode_member_into(QByteArray& target, const Value& value, std::optional<qsizetype> length) {
    const qsizetype size = b64url_decoded_size(value.text.size());
    if (size < 0 || (length && size != *length)) {
        not_canonical_key();
    }
    target = QByteArray(size, Qt::Uninitialized);
    if (!b64url_decode_into(value.text, reinterpret_cast<unsigned char*>(target.data()))) {
        not_canonical_key();
    }
}

// "^[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]$" over exactly 43 characters: the
// canonical base64url form of 32 bytes, tested on the bytes themselves.
bool canonical_content_key_text(std::string_view text) {
    if (text.size() != k_export_content_key_text_bytes) {
        return false;
    }
    // The last character carries two spare bits, which must be zero.
    const std::size_t last = k_export_content_key_text_bytes - 1;
    for (std::size_t i = 0; i < last; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return std::string_view("AEIMQUYcgkosw048").find(text[last]) != std::string_view::npos;
}

bool lower_hex_digest(std::string_view text) {
    return text.size() == k_sha256_hex_digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

void load_export_fields(const Members& object, KeyFile& result) {
    const Value content_key = KeyJson::value(object, "content_key");
    const Value observed = KeyJson::value(object, "observed_object_version");
    const double version = observed.number;
    const bool valid = exact_members(object, {"content_key", "object_uuid", "observed_object_version", "package_sha256",
                                              "verification_scope"}) &&
                       member_text(object, "verification_scope") == format::k_export_verification_scope &&
                       canonical_content_key_text(view_of(content_key.text)) &&
                       lower_hex_digest(member_text(object, "package_sha256")) && observed.kind == Kind::Number &&
                       version >= 1.0 && version <= static_cast<double>(k_maximum_observed_object_version) &&
                       std::floor(version) == version;
    if (!valid) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export key fields are invalid."));
    }
    // The one copy of the text, in the record, which wipes it.
    result.export_content_key_b64url = QByteArray(content_key.text.data(), content_key.text.size());
    result.export_object_uuid = public_text(object, "object_uuid");
    validate_key_uuid(result.export_object_uuid);
    result.export_package_sha256 = public_text(object, "package_sha256");
    result.export_observed_object_version = static_cast<std::uint64_t>(version);
}

void load_intake_fields(const Members& object, KeyFile& result) {
    const bool valid_set =
        exact_members(object, {"algorithm", "recipient_key_version", "public_key"}) ||
        exact_members(object, {"algorithm", "recipient_key_version", "private_key"}) ||
        exact_members(object, {"algorithm", "recipient_key_version", "public_key", "private_key"}) ||
        exact_members(object, {"algorithm", "recipient_key_version", "public_key", "deterministic"}) ||
        exact_members(object, {"algorithm", "recipient_key_version", "private_key", "deterministic"}) ||
        exact_members(object, {"algorithm", "recipient_key_version", "public_key", "private_key", "deterministic"});
    if (!valid_set || member_text(object, "algorithm") != "ML-KEM-768" ||
        KeyJson::value(object, "recipient_key_version").kind != Kind::Number) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake key file fields are invalid."));
    }
    const std::int64_t recipient_key_version = manifest_integer(KeyJson::value(object, "recipient_key_version"));
    if (recipient_key_version == 0) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake key file fields are invalid."));
    }
    result.recipient_key_version = static_cast<std::uint64_t>(recipient_key_version);

    if (has(object, "public_key")) {
        const Value public_key = KeyJson::value(object, "public_key");
        if (public_key.kind != Kind::String) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake public key is invalid."));
        }
        decode_member_into(result.intake_public_key, public_key, format::k_intake_public_key_bytes);
    }
    if (has(object, "private_key")) {
        const Value private_key = KeyJson::value(object, "private_key");
        if (private_key.kind != Kind::String) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake private key is invalid."));
        }
        // Decoded into the record before its length is judged, so a refused
        // key is still wiped by the record's destructor.
        decode_member_into(result.intake_private_key, private_key, std::nullopt);
        if (result.intake_private_key.size() != format::k_intake_seed_bytes &&
            result.intake_private_key.size() != format::k_intake_private_key_bytes) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Vault Intake private key has an invalid length."));
        }
    }
}

void load_deterministic_fields(const KeyJson& json, KeyFile& result) {
    const Value value = KeyJson::value(json.root(), "deterministic");
    if (value.kind != Kind::Object || json.object(value).empty() || json.object(value).size() > 7) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key fields are invalid."));
    }
    const Members& fixture = json.object(value);
    static constexpr std::string_view k_names[] = {"content_key",  "fixture_chunk_plaintext_size",
                                                   "metadata_key", "metadata_nonce",
                                                   "object_uuid",  "vault_uuid",
                                                   "wrap_nonce"};
    // Judged in name order, the order the members come in.
    for (const KeyJson::Member& member : fixture) {
        const std::string_view name = view_of(member.name);
        if (std::find(std::begin(k_names), std::end(k_names), name) == std::end(k_names)) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key fields are invalid."));
        }
        if (name == "fixture_chunk_plaintext_size") {
            if (member.value.kind != Kind::Number ||
                manifest_integer(member.value) != static_cast<std::int64_t>(format::k_fixture_chunk_plaintext_bytes)) {
                fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key fields are invalid."));
            }
        } else if (member.value.kind != Kind::String) {
            fail(ErrorCategory::InvalidInvocation, QStringLiteral("Deterministic key fields are invalid."));
        }
    }
    result.deterministic = true;

    if (has(fixture, "content_key")) {
        decode_member_into(result.deterministic_content_key, KeyJson::value(fixture, "content_key"));
        result.has_deterministic_content_key = true;
    }
    if (has(fixture, "metadata_key")) {
        decode_member_into(result.deterministic_metadata_key, KeyJson::value(fixture, "metadata_key"));
        result.has_deterministic_metadata_key = true;
    }
    if (has(fixture, "metadata_nonce")) {
        decode_member_into(result.deterministic_metadata_nonce, KeyJson::value(fixture, "metadata_nonce"));
        result.has_deterministic_metadata_nonce = true;
    }
    if (has(fixture, "object_uuid")) {
        result.deterministic_object_uuid = public_text(fixture, "object_uuid");
        validate_key_uuid(result.deterministic_object_uuid);
    }
    if (has(fixture, "vault_uuid")) {
        result.deterministic_vault_uuid = public_text(fixture, "vault_uuid");
        validate_key_uuid(result.deterministic_vault_uuid);
    }
    if (has(fixture, "wrap_nonce")) {
        decode_member_into(result.deterministic_wrap_nonce, KeyJson::value(fixture, "wrap_nonce"));
        result.has_deterministic_wrap_nonce = true;
    }
}

void load_direct_key_fields(const Members& object, KeyFile& result) {
    if (!exact_members(object, {"content_key", "deterministic"}) && !exact_members(object, {"content_key"})) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file fields are invalid."));
    }
    decode_member_into(result.key, KeyJson::value(object, "content_key"));
    result.has_key = true;
}

// A root, scope or public share key: one 32-byte key that wraps file keys.
void load_wrapping_key_fields(const Members& object, KeyFile& result) {
    if ((!exact_members(object, {"key"}) && !exact_members(object, {"key", "deterministic"})) ||
        KeyJson::value(object, "key").kind != Kind::String) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key material is missing."));
    }
    decode_member_into(result.key, KeyJson::value(object, "key"));
    result.has_key = true;
}

constexpr std::string_view k_export_key_type = "vault-content-verification-key";

// Each `key_type` with the type it loads as and the loader of its own
// members. The type is set before the members are read: a loader that
// refuses the file destroys the record, type and all.
struct KeyTypeLoader {
    std::string_view name;
    KeyType type;
    void (*load)(const Members& object, KeyFile& result);
};
constexpr KeyTypeLoader k_key_type_loaders[] = {
    {k_export_key_type, KeyType::VaultContentVerificationKey, load_export_fields},
    {"direct-content-key", KeyType::DirectContentKey, load_direct_key_fields},
    {"root-key", KeyType::RootKey, load_wrapping_key_fields},
    {"scope-key", KeyType::ScopeKey, load_wrapping_key_fields},
    {"public-share-key", KeyType::PublicShareKey, load_wrapping_key_fields},
    {"vault-intake-key", KeyType::VaultIntakeKey, load_intake_fields},
};

// `schema_version` and the kind of `key_type`, before the type is looked at.
void check_key_file_version(const Members& object) {
    const Value schema_version = KeyJson::value(object, "schema_version");
    if (schema_version.kind != Kind::Number || schema_version.number != k_key_file_schema_version ||
        KeyJson::value(object, "key_type").kind != Kind::String) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Key file version is unsupported."));
    }
}

// The loader of `key_type`; an export-only load refuses every other type
// first, known or not.
const KeyTypeLoader& key_type_loader(std::string_view key_type, bool export_only) {
    if (export_only && key_type != k_export_key_type) {
        fail(ErrorCategory::InvalidInvocation, QStringLiteral("Export verification requires a Vault export key."));
    }
    for (const KeyTypeLoader& loader : k_key_type_loaders) {
        if (loader.name == key_type) {
            return loader;
        }
    }
    fail(ErrorCategory::InvalidInvocation, QStringLiteral("Unknown key type."));
}

// Every check of a key file's JSON, in its order: the version, the type, the
// type's own members, then the fixture values that any type but the export
// key may carry (the export member set has no `deterministic`).
KeyFile load_key_json(const KeyJson& json, bool export_only) {
    const Members& object = json.root();
    check_key_file_version(object);
    const KeyTypeLoader& loader = key_type_loader(member_text(object, "key_type"), export_only);
    KeyFile result;
    result.type = loader.type;
    loader.load(object, result);
    if (has(object, "deterministic")) {
        load_deterministic_fields(json, result);
    }
    return result;
}

// The checks of the file itself, in their order, with the loader's words.
InputRules key_file_rules() {
    InputRules rules;
    rules.open = {ErrorCategory::IoFailed, QStringLiteral("Could not open key file.")};
    rules.type = {ErrorCategory::IoFailed, QStringLiteral("Key file must be a regular file.")};
    rules.shared =
        PublicationFailure{ErrorCategory::IoFailed, QStringLiteral("Key-file permissions must be owner-only.")};
    rules.minimum = 1;
    rules.maximum = k_key_file_maximum_bytes;
    rules.size = {ErrorCategory::InvalidInvocation, QStringLiteral("Key file size is invalid.")};
    rules.read = {ErrorCategory::IoFailed, QStringLiteral("Could not read key file.")};
    rules.short_read = rules.read;
    return rules;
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

KeyFile load_key_bytes(QByteArrayView bytes, bool export_only, KeyJsonReaders readers) {
    // Key text is read in place by the strict reader: each member is a view
    // into the bytes read, which are wiped, decoded straight into the record,
    // so a loaded key leaves no copy of its text or bytes once the record
    // goes. That reader takes every valid key file, and refuses one that
    // differs only by white space with Qt's message. Whatever else it cannot
    // read goes through Qt's parse and round trip, which pick the message
    // exactly as the canonical rule says ("Key file is invalid.", "Key file
    // must be canonical compact JSON." or a member check); such a file is
    // always refused, but Qt may leave copies of its text, not of decoded
    // bytes, in freed memory.
    if (readers == KeyJsonReaders::CanonicalFirst) {
        if (const std::optional<KeyJson> canonical = KeyJson::read_canonical(bytes)) {
            return load_key_json(*canonical, export_only);
        }
    }
    return load_key_json(KeyJson::read_with_qt(QByteArray::fromRawData(bytes.data(), bytes.size())), export_only);
}

KeyFile load_verification_key(const QString& path, bool export_only) {
    const GuardedBytes bytes = read_bounded(path, key_file_rules());
    return load_key_bytes(bytes.view(), export_only);
}

KeyFile load_verification_key(int directory, const QByteArray& name, bool export_only) {
    const GuardedBytes bytes = read_bounded(directory, name, key_file_rules());
    return load_key_bytes(bytes.view(), export_only);
}

void require_export_key(const KeyFile& key) {
    if (key.type != KeyType::VaultContentVerificationKey ||
        key.export_content_key_b64url.size() != k_export_content_key_text_bytes ||
        key.export_package_sha256.size() != k_sha256_hex_digits || key.export_observed_object_version < 1 ||
        key.export_observed_object_version > k_maximum_observed_object_version) {
        fail(ErrorCategory::InvalidInvocation,
             QStringLiteral("Export verification requires a valid Vault export key."));
    }
}

KeyFile VaultVerification::load_key_file(const QString& path) { return load_verification_key(path, false); }

KeyFile VaultVerification::load_export_key_file(const QString& path) { return load_verification_key(path, true); }

KeyFile VaultVerification::load_key_file(int directory, const QByteArray& name) {
    return load_verification_key(directory, name, false);
}

KeyFile VaultVerification::load_export_key_file(int directory, const QByteArray& name) {
    return load_verification_key(directory, name, true);
}

} // namespace jf::verification

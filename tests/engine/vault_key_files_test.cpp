// Key files: every shape, message, category and check order of the loader,
// the wipe of a loaded key file, and files that are not regular files.

#include "engine_test_support.h"
#include "error_category_shorthands.h"
#include "memory_scan.h"
#include "secret_cleanup.h"
#include "test_files.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jv = jf::verification;
using jv::ErrorCategory;
using jv::KeyType;

namespace {

using namespace jfv_test::categories;

// Unpadded base64url, the form the key files use, so 32 bytes give 43 characters (32 × 4 / 3 =
// 42.67, rounded up) and 1184 bytes give 1579.
QString b64(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Each byte is the seed plus its index, wrapping within char, so filled(3, 1) is 01 02 03. Each
// field below has its own seed, so a test can tell which member's bytes landed in which field of
// the loaded record.
QByteArray filled(int size, char seed) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(seed + i);
    }
    return bytes;
}

// QJsonObject keeps its members sorted by name and the compact writer adds no white space, so this
// output is the canonical form the loader accepts. Every shape below is written through it unless
// a case changes the bytes afterwards.
QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Lower-case UUIDs and a lower-case hex digest are the accepted spellings; the refused cases
// upper-case them with toUpper() to reach the UUID and export field checks.
const QString k_uuid = QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f");
const QString k_vault_uuid = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString k_sha = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

// The smallest valid direct key: version 1 and a 32-byte content key seeded with 1.
QJsonObject direct_key() {
    return {{"schema_version", 1}, {"key_type", "direct-content-key"}, {"content_key", b64(filled(32, 1))}};
}
// Root, scope and public-share keys share this shape, with the material under "key" rather than
// "content_key"; the default type makes it a root key.
QJsonObject root_key(const char* type = "root-key") {
    return {{"schema_version", 1}, {"key_type", type}, {"key", b64(filled(32, 2))}};
}
// A Vault Intake key with both halves: 1184 bytes is the ML-KEM-768 public key length, and 64
// bytes is the short private form that the scan tests call a seed.
QJsonObject intake_key() {
    return {{"schema_version", 1},        {"key_type", "vault-intake-key"},     {"algorithm", "ML-KEM-768"},
            {"recipient_key_version", 3}, {"public_key", b64(filled(1184, 3))}, {"private_key", b64(filled(64, 4))}};
}
// A valid export key. Unlike the other types, its content key is kept in the loaded record as
// base64url text, and its object UUID, digest and observed version are copied out as they stand.
QJsonObject export_key() {
    return {{"schema_version", 1},
            {"key_type", "vault-content-verification-key"},
            {"content_key", b64(filled(32, 5))},
            {"object_uuid", k_uuid},
            {"observed_object_version", 7},
            {"package_sha256", k_sha},
            {"verification_scope", "content-and-layout"}};
}
// Every member the deterministic object accepts, with 32-byte keys, a 12-byte metadata nonce and a
// 24-byte wrap nonce, each seeded differently so the tests can match every decoded field.
QJsonObject full_deterministic() {
    return {{"content_key", b64(filled(32, 6))},
            {"fixture_chunk_plaintext_size", 1024},
            {"metadata_key", b64(filled(32, 7))},
            {"metadata_nonce", b64(filled(12, 8))},
            {"object_uuid", k_uuid},
            {"vault_uuid", k_vault_uuid},
            {"wrap_nonce", b64(filled(24, 9))}};
}

// Applies a callable to a copy of the object and returns the changed copy.
template <typename F>
QJsonObject with(QJsonObject object, F&& change) {
    change(object);
    return object;
}
// Works on a copy, so the base shape is untouched. insert replaces a member that already has the
// name, so set overrides a field as easily as it adds one.
QJsonObject set(QJsonObject object, const char* name, const QJsonValue& value) {
    object.insert(QString::fromLatin1(name), value);
    return object;
}
// Returns a copy with the member removed, which lets a case drop a required field.
QJsonObject without(QJsonObject object, const char* name) {
    object.remove(QString::fromLatin1(name));
    return object;
}
// Nests the fixture under "deterministic" in a copy of the key, a direct key unless another is
// given.
QJsonObject deterministic(QJsonObject fixture, QJsonObject key = direct_key()) {
    key.insert(QStringLiteral("deterministic"), fixture);
    return key;
}

// QByteArray::replace changes every occurrence, not only the first. The compact direct key has one
// '{', so the "duplicate member" case gets exactly one extra "schema_version" at the front.
QByteArray replace(QByteArray bytes, const char* from, const char* to) { return bytes.replace(from, to); }

// One refused input: the bytes written, the file mode, whether the export-only loader reads it,
// and the message and category the failure must carry.
struct Case {
    const char* name;
    QByteArray bytes;
    // Permission bits given to the written file; only owner-only modes let the loader reach the
    // size and content checks.
    int mode;
    // True to load through load_export_key_file, which the "export only" rows use to show its
    // version check coming before its type check.
    bool export_only;
    const char* message;
    ErrorCategory category;
};

// Several rows break two rules at once, and the expected message shows which check the loader runs
// first. For example, an empty 0644 file gives the permission message, so mode is judged before
// size. A schema 2 file with a space gives the canonical-form message, so form is judged before
// version.
std::vector<Case> refused_cases() {
    // The valid direct key as compact bytes, built once and reused by the rows that only change
    // its spelling.
    const QByteArray direct = compact(direct_key());
    return {
        // File checks, in the loader's order.
        {"group readable", direct, 0640, false, "Key-file permissions must be owner-only.", IO},
        {"other readable", direct, 0604, false, "Key-file permissions must be owner-only.", IO},
        {"group writable", direct, 0660, false, "Key-file permissions must be owner-only.", IO},
        {"mode before size", QByteArray(), 0644, false, "Key-file permissions must be owner-only.", IO},
        {"empty", QByteArray(), 0600, false, "Key file size is invalid.", INVALID},
        {"65537 bytes", QByteArray(65537, ' '), 0600, false, "Key file size is invalid.", INVALID},
        // Canonical form is Qt's own compact round trip.
        {"not json", "direct-content-key", 0600, false, "Key file is invalid.", INVALID},
        {"array", "[1]", 0600, false, "Key file is invalid.", INVALID},
        {"trailing newline", direct + '\n', 0600, false, "Key file must be canonical compact JSON.", INVALID},
        {"trailing carriage return and line feed", direct + "\r\n", 0600, false,
         "Key file must be canonical compact JSON.", INVALID},
        {"tab before the object", '\t' + direct, 0600, false, "Key file must be canonical compact JSON.", INVALID},
        {"pretty-printed", QJsonDocument(direct_key()).toJson(QJsonDocument::Indented), 0600, false,
         "Key file must be canonical compact JSON.", INVALID},
        {"space after colon", replace(direct, "\"schema_version\":1", "\"schema_version\": 1"), 0600, false,
         "Key file must be canonical compact JSON.", INVALID},
        {"members out of order",
         "{\"schema_version\":1,\"content_key\":\"" + b64(filled(32, 1)).toLatin1() +
             "\",\"key_type\":\"direct-content-key\"}",
         0600, false, "Key file must be canonical compact JSON.", INVALID},
        {"escaped solidus", compact(set(direct_key(), "pad", "a/b")).replace("a/b", "a\\/b"), 0600, false,
         "Key file must be canonical compact JSON.", INVALID},
        {"unicode escape", replace(direct, "direct-content-key", "direct-cont\\u0065nt-key"), 0600, false,
         "Key file must be canonical compact JSON.", INVALID},
        {"one point zero", replace(direct, "\"schema_version\":1", "\"schema_version\":1.0"), 0600, false,
         "Key file must be canonical compact JSON.", INVALID},
        {"byte order mark", "\xef\xbb\xbf" + direct, 0600, false, "Key file must be canonical compact JSON.", INVALID},
        {"duplicate member", replace(direct, "{", "{\"schema_version\":1,"), 0600, false,
         "Key file must be canonical compact JSON.", INVALID},
        // Version.
        {"not canonical and schema 2", replace(compact(set(direct_key(), "schema_version", 2)), ":2", ": 2"), 0600,
         false, "Key file must be canonical compact JSON.", INVALID},
        {"schema 1.5", compact(set(direct_key(), "schema_version", 1.5)), 0600, false,
         "Key file version is unsupported.", INVALID},
        {"schema 2", compact(set(direct_key(), "schema_version", 2)), 0600, false, "Key file version is unsupported.",
         INVALID},
        {"schema string", compact(set(direct_key(), "schema_version", "1")), 0600, false,
         "Key file version is unsupported.", INVALID},
        {"schema missing", compact(without(direct_key(), "schema_version")), 0600, false,
         "Key file version is unsupported.", INVALID},
        {"numeric key type", compact(set(direct_key(), "key_type", 0)), 0600, false, "Key file version is unsupported.",
         INVALID},
        {"export only, schema 2", compact(set(direct_key(), "schema_version", 2)), 0600, true,
         "Key file version is unsupported.", INVALID},
        {"export only, direct key", direct, 0600, true, "Export verification requires a Vault export key.", INVALID},
        {"export only, unknown type", compact(set(direct_key(), "key_type", "other")), 0600, true,
         "Export verification requires a Vault export key.", INVALID},
        {"unknown type", compact(set(direct_key(), "key_type", "Direct-content-key")), 0600, false, "Unknown key type.",
         INVALID},
        {"unknown type beyond ASCII", compact(set(direct_key(), "key_type", QStringLiteral("direct-content-k\u00e9y"))),
         0600, false, "Unknown key type.", INVALID},
        // Direct, root, scope and public share keys.
        {"direct extra member", compact(set(direct_key(), "key", b64(filled(32, 1)))), 0600, false,
         "Key file fields are invalid.", INVALID},
        {"direct extra member and bad key", compact(set(set(direct_key(), "x", 1), "content_key", "AA")), 0600, false,
         "Key file fields are invalid.", INVALID},
        {"direct 31 bytes", compact(set(direct_key(), "content_key", b64(filled(31, 1)))), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"direct numeric key", compact(set(direct_key(), "content_key", 5)), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"root key named content_key", compact(set(without(root_key(), "key"), "content_key", b64(filled(32, 2)))),
         0600, false, "Key material is missing.", INVALID},
        {"root numeric key", compact(set(root_key(), "key", 5)), 0600, false, "Key material is missing.", INVALID},
        {"root null key", compact(set(root_key(), "key", QJsonValue::Null)), 0600, false, "Key material is missing.",
         INVALID},
        {"direct key true", compact(set(direct_key(), "content_key", true)), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"root 31 bytes", compact(set(root_key(), "key", b64(filled(31, 2)))), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"scope padded key", compact(set(root_key("scope-key"), "key", b64(filled(32, 2)) + "=")), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        // Vault Intake keys.
        {"intake ML-KEM-1024", compact(set(intake_key(), "algorithm", "ML-KEM-1024")), 0600, false,
         "Vault Intake key file fields are invalid.", INVALID},
        {"intake version 0", compact(set(intake_key(), "recipient_key_version", 0)), 0600, false,
         "Vault Intake key file fields are invalid.", INVALID},
        {"intake version string", compact(set(intake_key(), "recipient_key_version", "1")), 0600, false,
         "Vault Intake key file fields are invalid.", INVALID},
        {"intake without keys", compact(without(without(intake_key(), "public_key"), "private_key")), 0600, false,
         "Vault Intake key file fields are invalid.", INVALID},
        {"intake version 1.5", compact(set(intake_key(), "recipient_key_version", 1.5)), 0600, false,
         "Manifest integer is invalid.", PSI},
        {"intake version 1.5 and bad algorithm",
         compact(set(set(intake_key(), "recipient_key_version", 1.5), "algorithm", "x")), 0600, false,
         "Vault Intake key file fields are invalid.", INVALID},
        {"intake algorithm before a numeric public key",
         compact(set(set(intake_key(), "algorithm", "x"), "public_key", 1)), 0600, false,
         "Vault Intake key file fields are invalid.", INVALID},
        {"intake numeric public and private keys", compact(set(set(intake_key(), "public_key", 1), "private_key", 1)),
         0600, false, "Vault Intake public key is invalid.", INVALID},
        {"intake public key 1183 bytes", compact(set(intake_key(), "public_key", b64(filled(1183, 3)))), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"intake numeric public key", compact(set(intake_key(), "public_key", 1)), 0600, false,
         "Vault Intake public key is invalid.", INVALID},
        {"intake numeric private key", compact(set(intake_key(), "private_key", 1)), 0600, false,
         "Vault Intake private key is invalid.", INVALID},
        {"intake private key 100 bytes", compact(set(intake_key(), "private_key", b64(filled(100, 4)))), 0600, false,
         "Vault Intake private key has an invalid length.", INVALID},
        {"intake private key not base64url", compact(set(intake_key(), "private_key", "A+")), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        // Export keys.
        {"export scope", compact(set(export_key(), "verification_scope", "content")), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export version 0", compact(set(export_key(), "observed_object_version", 0)), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export version 2^31", compact(set(export_key(), "observed_object_version", 2147483648.0)), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export version 1.5", compact(set(export_key(), "observed_object_version", 1.5)), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export upper-case digest", compact(set(export_key(), "package_sha256", k_sha.toUpper())), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export key spare bits",
         compact(set(export_key(), "content_key", b64(filled(32, 5)).chopped(1) + QLatin1Char('B'))), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export key 42 characters", compact(set(export_key(), "content_key", b64(filled(32, 5)).chopped(1))), 0600,
         false, "Export key fields are invalid.", INVALID},
        {"export key padded", compact(set(export_key(), "content_key", b64(filled(32, 5)) + QLatin1Char('='))), 0600,
         false, "Export key fields are invalid.", INVALID},
        {"export key outside the alphabet",
         compact(set(export_key(), "content_key", QLatin1Char('+') + b64(filled(32, 5)).mid(1))), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export key beyond Latin-1",
         compact(set(export_key(), "content_key", QChar(0x0141) + b64(filled(32, 5)).mid(1))), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export key a number", compact(set(export_key(), "content_key", 5)), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export deterministic", compact(deterministic({{"fixture_chunk_plaintext_size", 1024}}, export_key())), 0600,
         false, "Export key fields are invalid.", INVALID},
        {"export fields before the uuid",
         compact(set(set(export_key(), "object_uuid", k_uuid.toUpper()), "verification_scope", "content")), 0600, false,
         "Export key fields are invalid.", INVALID},
        {"export upper-case uuid", compact(set(export_key(), "object_uuid", k_uuid.toUpper())), 0600, false,
         "Deterministic key UUID is invalid.", INVALID},
        // Deterministic fixture values.
        {"deterministic empty", compact(deterministic({})), 0600, false, "Deterministic key fields are invalid.",
         INVALID},
        {"deterministic not an object", compact(set(direct_key(), "deterministic", 1)), 0600, false,
         "Deterministic key fields are invalid.", INVALID},
        {"deterministic unknown member", compact(deterministic({{"seed", "AA"}})), 0600, false,
         "Deterministic key fields are invalid.", INVALID},
        {"deterministic chunk size 2048", compact(deterministic({{"fixture_chunk_plaintext_size", 2048}})), 0600, false,
         "Deterministic key fields are invalid.", INVALID},
        {"deterministic chunk size string", compact(deterministic({{"fixture_chunk_plaintext_size", "1024"}})), 0600,
         false, "Deterministic key fields are invalid.", INVALID},
        {"deterministic chunk size 1.5", compact(deterministic({{"fixture_chunk_plaintext_size", 1.5}})), 0600, false,
         "Manifest integer is invalid.", PSI},
        {"deterministic numeric metadata key", compact(deterministic({{"metadata_key", 1}})), 0600, false,
         "Deterministic key fields are invalid.", INVALID},
        {"deterministic metadata key an array", compact(deterministic({{"metadata_key", QJsonArray{}}})), 0600, false,
         "Deterministic key fields are invalid.", INVALID},
        // Members are judged in name order.
        {"deterministic content key before chunk size",
         compact(deterministic({{"content_key", 1}, {"fixture_chunk_plaintext_size", 1.5}})), 0600, false,
         "Deterministic key fields are invalid.", INVALID},
        {"deterministic chunk size before metadata key",
         compact(deterministic({{"fixture_chunk_plaintext_size", 1.5}, {"metadata_key", 1}})), 0600, false,
         "Manifest integer is invalid.", PSI},
        // Every member is judged before any is decoded, and the key itself
        // before the deterministic object.
        {"deterministic members before decoding", compact(deterministic({{"content_key", "A+"}, {"vault_uuid", 1}})),
         0600, false, "Deterministic key fields are invalid.", INVALID},
        {"direct key before deterministic",
         compact(deterministic({{"seed", "AA"}}, set(direct_key(), "content_key", "AA"))), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"deterministic content key before object uuid",
         compact(deterministic({{"content_key", b64(filled(31, 6))}, {"object_uuid", "x"}})), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"deterministic object uuid before wrap nonce",
         compact(deterministic({{"object_uuid", "x"}, {"wrap_nonce", b64(filled(23, 9))}})), 0600, false,
         "Deterministic key UUID is invalid.", INVALID},
        {"deterministic 11-byte nonce", compact(deterministic({{"metadata_nonce", b64(filled(11, 8))}})), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"deterministic 23-byte wrap nonce", compact(deterministic({{"wrap_nonce", b64(filled(23, 9))}})), 0600, false,
         "Key material is not canonical base64url.", INVALID},
        {"deterministic bad vault uuid", compact(deterministic({{"vault_uuid", k_vault_uuid + "\n"}})), 0600, false,
         "Deterministic key UUID is invalid.", INVALID},
        {"deterministic root key bad uuid", compact(deterministic({{"object_uuid", "x"}}, root_key())), 0600, false,
         "Deterministic key UUID is invalid.", INVALID},
        {"deterministic intake bad key", compact(deterministic({{"content_key", b64(filled(33, 1))}}, intake_key())),
         0600, false, "Key material is not canonical base64url.", INVALID},
    };
}

// Each test writes its key files into a temporary work directory and loads them through one of the
// two public loaders.
class KeyFiles : public ::testing::Test {
protected:
    // Owns the temporary directory: work_path gives a path inside it and work() the directory
    // itself, which NotARegularFile loads to get a directory.
    jfv_test::TempDirGuard guard_;

    // The file is removed first, so each case starts with no file at the path and an earlier
    // case's file cannot carry over. The default name lets every case in a loop reuse one path.
    QString write(const QByteArray& bytes, int mode = 0600, const QString& name = QStringLiteral("key.json")) {
        const QString path = guard_.work_path(name);
        QFile::remove(path);
        jfv_test::write_file(path, bytes, mode);
        return path;
    }
    // The loader chosen here is the only thing export_only changes; the bytes and mode stay the
    // same.
    static jv::KeyFile load(const QString& path, bool export_only = false) {
        return export_only ? jv::VaultVerification::load_export_key_file(path)
                           : jv::VaultVerification::load_key_file(path);
    }
};

// The path the loader takes (the strict reader, Qt's parse for what it
// refuses) gives the message Qt's parse alone gives.
TEST_F(KeyFiles, RefusedShapesGiveTheirMessageAndCategory) {
    // SCOPED_TRACE labels any failure with the row's name, since all rows share one test.
    for (const Case& c : refused_cases()) {
        SCOPED_TRACE(c.name);
        const QString path = write(c.bytes, c.mode);
        EXPECT_ENGINE_FAILURE(load(path, c.export_only), c.category, c.message);
        // Byte-level loading skips the file checks, so only rows that would pass them are read
        // this way: mode 0600, not empty and at most 65536 bytes. Forcing Qt's parse with QtOnly
        // and expecting the same message shows that going through the strict reader first changes
        // no outcome.
        if (c.mode == 0600 && !c.bytes.isEmpty() && c.bytes.size() <= 65536) {
            EXPECT_ENGINE_FAILURE(jv::load_key_bytes(c.bytes, c.export_only, jv::KeyJsonReaders::QtOnly), c.category,
                                  c.message);
        }
    }
}

// Both loads hold the same record.
void expect_same_key(const jv::KeyFile& a, const jv::KeyFile& b) {
    // Every field is compared, secrets and public fields alike, so a reader that decoded or copied
    // any member differently fails here with that field named.
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.export_content_key_b64url, b.export_content_key_b64url);
    EXPECT_EQ(a.intake_public_key, b.intake_public_key);
    EXPECT_EQ(a.intake_private_key, b.intake_private_key);
    EXPECT_EQ(a.deterministic_content_key, b.deterministic_content_key);
    EXPECT_EQ(a.deterministic_metadata_key, b.deterministic_metadata_key);
    EXPECT_EQ(a.deterministic_metadata_nonce, b.deterministic_metadata_nonce);
    EXPECT_EQ(a.deterministic_wrap_nonce, b.deterministic_wrap_nonce);
    EXPECT_EQ(a.has_key, b.has_key);
    EXPECT_EQ(a.has_deterministic_content_key, b.has_deterministic_content_key);
    EXPECT_EQ(a.has_deterministic_metadata_key, b.has_deterministic_metadata_key);
    EXPECT_EQ(a.has_deterministic_metadata_nonce, b.has_deterministic_metadata_nonce);
    EXPECT_EQ(a.has_deterministic_wrap_nonce, b.has_deterministic_wrap_nonce);
    EXPECT_EQ(a.deterministic, b.deterministic);
    EXPECT_EQ(a.recipient_key_version, b.recipient_key_version);
    EXPECT_EQ(a.export_object_uuid, b.export_object_uuid);
    EXPECT_EQ(a.export_package_sha256, b.export_package_sha256);
    EXPECT_EQ(a.export_observed_object_version, b.export_observed_object_version);
    EXPECT_EQ(a.deterministic_object_uuid, b.deterministic_object_uuid);
    EXPECT_EQ(a.deterministic_vault_uuid, b.deterministic_vault_uuid);
}

// Every valid key file of every type, the shipped ones and one of each shape
// with and without fixture values, is read by the strict reader, and loads
// through it exactly as through Qt's parse alone.
TEST_F(KeyFiles, EveryValidKeyFileTakesTheStrictPath) {
    // Pairs of a name for the trace and the exact bytes, starting with each JSON file shipped in
    // the two independent key directories.
    std::vector<std::pair<QString, QByteArray>> files;
    for (const char* directory : {"independent/keys", "independent/encrypt/keys"}) {
        const QDir shipped(jfv_test::data_path(QString::fromLatin1(directory)));
        // Only regular files ending in .json are listed, so subdirectories and other data are
        // skipped.
        for (const QString& name : shipped.entryList({QStringLiteral("*.json")}, QDir::Files)) {
            files.emplace_back(name, jfv_test::read_file(shipped.filePath(name)));
        }
    }
    // The intake variants cover both halves, public only, short private only, the 2400-byte
    // expanded private key, and a recipient version of 9007199254740991 (2^53 − 1), the largest
    // integer a JSON double holds exactly.
    std::vector<QJsonObject> shapes = {direct_key(),
                                       root_key(),
                                       root_key("scope-key"),
                                       root_key("public-share-key"),
                                       intake_key(),
                                       without(intake_key(), "private_key"),
                                       without(intake_key(), "public_key"),
                                       set(intake_key(), "private_key", b64(filled(2400, 4))),
                                       set(intake_key(), "recipient_key_version", 9007199254740991.0)};
    // The count is taken before the loop, so the loop only walks the nine plain shapes while
    // pushing two deterministic variants of each. That gives 9 + 18 = 27 shapes.
    const std::size_t plain = shapes.size();
    for (std::size_t i = 0; i < plain; ++i) {
        shapes.push_back(deterministic(full_deterministic(), shapes[i]));
        shapes.push_back(deterministic({{"fixture_chunk_plaintext_size", 1024}}, shapes[i]));
    }
    // Export keys get no deterministic variant, because the refused cases expect a deterministic
    // object on an export key to be refused. The two export shapes bring the total to 29.
    shapes.push_back(export_key());
    shapes.push_back(set(export_key(), "observed_object_version", 2147483647));
    for (const QJsonObject& shape : shapes) {
        // The key type names the entry in the trace.
        files.emplace_back(QString::fromLatin1(shape.value(QStringLiteral("key_type")).toString().toLatin1()),
                           compact(shape));
    }
    // The 29 built shapes need at least 11 shipped files beside them to reach 40, so an empty or
    // missing data directory fails here.
    ASSERT_GE(files.size(), 40u);
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name.toStdString() + " " + bytes.left(120).toStdString());
        // The strict reader must accept every one of these files itself, rather than leave it to
        // Qt's parse.
        EXPECT_TRUE(jv::KeyJson::read_canonical(bytes).has_value());
        // The default reader is the strict one. Its record must match both a Qt-only byte load and
        // a full load from a 0600 file.
        const jv::KeyFile strict = jv::load_key_bytes(bytes, false);
        expect_same_key(strict, jv::load_key_bytes(bytes, false, jv::KeyJsonReaders::QtOnly));
        expect_same_key(strict, load(write(bytes)));
    }
}

// Modes 0600, 0400 and 0700 grant nothing to group or others, so each passes the permission check.
TEST_F(KeyFiles, OwnerOnlyModesAndTheLargestSizePass) {
    for (const int mode : {0600, 0400, 0700}) {
        const jv::KeyFile key = load(write(compact(direct_key()), mode));
        EXPECT_TRUE(key.has_key);
    }
    // 65536 bytes pass the size test and reach the member checks.
    QJsonObject padded = set(direct_key(), "pad", QString());
    const qsizetype base = compact(padded).size();
    // Padding with 65536 − base ASCII characters, one byte each, makes the file exactly 65536
    // bytes. For example, a base of 90 gets 65446 'p's.
    padded.insert(QStringLiteral("pad"), QString(65536 - base, QLatin1Char('p')));
    ASSERT_EQ(compact(padded).size(), 65536);
    // The expected failure is the member check on "pad", which shows that 65536 bytes pass the
    // size test, while the refused cases show that 65537 do not.
    EXPECT_ENGINE_FAILURE(load(write(compact(padded))), INVALID, "Key file fields are invalid.");
}

// Symbolic links, missing files and an empty path all fail at open with the same message. A
// directory and /dev/null open but are refused by the regular-file check.
TEST_F(KeyFiles, NotARegularFile) {
    const QString target = write(compact(direct_key()));
    const QString link = guard_.work_path(QStringLiteral("link.json"));
    // The link points at a valid 0600 key file, so its refusal comes from the link itself and not
    // from what it points to.
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_ENGINE_FAILURE(load(link), IO, "Could not open key file.");
    EXPECT_ENGINE_FAILURE(load(guard_.work_path(QStringLiteral("missing.json"))), IO, "Could not open key file.");
    EXPECT_ENGINE_FAILURE(load(QString()), IO, "Could not open key file.");
    EXPECT_ENGINE_FAILURE(load(guard_.work()), IO, "Key file must be a regular file.");
    EXPECT_ENGINE_FAILURE(load(QStringLiteral("/dev/null")), IO, "Key file must be a regular file.");
}

// A FIFO with no writer can block a reader that opens it, so the load runs under a time limit.
TEST_F(KeyFiles, FifoFailsTheTypeTestWithoutBlocking) {
    const QString fifo = guard_.work_path(QStringLiteral("key.fifo"));
    const QByteArray native = QFile::encodeName(fifo);
    // Mode 0600 is owner-only, so the permission check alone would not refuse the FIFO; the type
    // check must.
    ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
    // Both loaders must refuse the FIFO by type. The second callable opens the FIFO read-write,
    // which on Linux returns at once and would release a reader blocked opening it.
    engine_test::expect_returns_within(
        [&] {
            EXPECT_ENGINE_FAILURE(load(fifo), IO, "Key file must be a regular file.");
            EXPECT_ENGINE_FAILURE(load(fifo, true), IO, "Key file must be a regular file.");
        },
        [&] {
            const int fd = ::open(native.constData(), O_RDWR);
            if (fd >= 0) {
                ::close(fd);
            }
        });
}

// Direct keys and the three types that share the root shape all decode their 32 bytes into key and
// set has_key.
TEST_F(KeyFiles, DirectRootScopeAndShareKeys) {
    const jv::KeyFile direct = load(write(compact(direct_key())));
    EXPECT_EQ(direct.type, KeyType::DirectContentKey);
    EXPECT_TRUE(direct.has_key);
    // Only the first 32 bytes of key are compared, against the direct shape's seed 1.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(direct.key.data()), 32), filled(32, 1));
    EXPECT_FALSE(direct.deterministic);

    // Each text maps to the KeyType it must load as, and all three use root_key's material seeded
    // with 2.
    const std::pair<const char*, KeyType> kinds[] = {{"root-key", KeyType::RootKey},
                                                     {"scope-key", KeyType::ScopeKey},
                                                     {"public-share-key", KeyType::PublicShareKey}};
    for (const auto& [text, type] : kinds) {
        const jv::KeyFile key = load(write(compact(root_key(text))));
        EXPECT_EQ(key.type, type);
        EXPECT_TRUE(key.has_key);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(key.key.data()), 32), filled(32, 2));
    }
}

// Intake keys keep their halves in intake_public_key and intake_private_key and never set has_key.
TEST_F(KeyFiles, VaultIntakeKeys) {
    const jv::KeyFile both = load(write(compact(intake_key())));
    EXPECT_EQ(both.type, KeyType::VaultIntakeKey);
    EXPECT_FALSE(both.has_key);
    EXPECT_EQ(both.recipient_key_version, 3u);
    EXPECT_EQ(both.intake_public_key, filled(1184, 3));
    EXPECT_EQ(both.intake_private_key, filled(64, 4));

    // The 2400-byte expanded private key loads without a public key, and the missing half is left
    // empty.
    const jv::KeyFile expanded =
        load(write(compact(set(without(intake_key(), "public_key"), "private_key", b64(filled(2400, 4))))));
    EXPECT_TRUE(expanded.intake_public_key.isEmpty());
    EXPECT_EQ(expanded.intake_private_key, filled(2400, 4));

    // A public key alone is accepted; the private field stays empty.
    const jv::KeyFile public_only = load(write(compact(without(intake_key(), "private_key"))));
    EXPECT_TRUE(public_only.intake_private_key.isEmpty());
    EXPECT_EQ(public_only.intake_public_key.size(), 1184);
}

// Both loaders accept the export key and give the same record. Its content key stays as 43
// characters of base64url text and has_key stays false.
TEST_F(KeyFiles, ExportKeys) {
    const QString path = write(compact(export_key()));
    for (const bool export_only : {false, true}) {
        const jv::KeyFile key = load(path, export_only);
        EXPECT_EQ(key.type, KeyType::VaultContentVerificationKey);
        EXPECT_FALSE(key.has_key);
        EXPECT_EQ(key.export_content_key_b64url, b64(filled(32, 5)).toLatin1());
        EXPECT_EQ(key.export_object_uuid, k_uuid);
        EXPECT_EQ(key.export_package_sha256, k_sha);
        EXPECT_EQ(key.export_observed_object_version, 7u);
        // The record a loader returns already passes require_export_key.
        EXPECT_NO_THROW(jv::require_export_key(key));
    }
    // 2147483647 (2^31 − 1) is the largest observed version accepted; the refused cases expect
    // 2^31 to be refused.
    const jv::KeyFile largest = load(write(compact(set(export_key(), "observed_object_version", 2147483647))));
    EXPECT_EQ(largest.export_observed_object_version, 2147483647u);
}

// require_export_key checks a record already in memory rather than a file. A loaded direct key is
// refused because its type is not an export key.
TEST_F(KeyFiles, RequireExportKey) {
    const jv::KeyFile direct = load(write(compact(direct_key())));
    EXPECT_ENGINE_FAILURE(jv::require_export_key(direct), INVALID,
                          "Export verification requires a valid Vault export key.");
    // A hand-built record with the type, a 43-character key text and a digest is still refused
    // before its observed version is set.
    jv::KeyFile partial;
    partial.type = KeyType::VaultContentVerificationKey;
    partial.export_content_key_b64url = QByteArray(43, 'A');
    partial.export_package_sha256 = k_sha;
    EXPECT_ENGINE_FAILURE(jv::require_export_key(partial), INVALID,
                          "Export verification requires a valid Vault export key.");
    // Setting the observed version to 1 alone makes it pass, with the object UUID still unset.
    partial.export_observed_object_version = 1;
    EXPECT_NO_THROW(jv::require_export_key(partial));
}

// A deterministic object holding only the chunk size sets deterministic but none of the four has_
// flags, since no key or nonce was given.
TEST_F(KeyFiles, DeterministicFixtureValues) {
    const jv::KeyFile only_size = load(write(compact(deterministic({{"fixture_chunk_plaintext_size", 1024}}))));
    EXPECT_TRUE(only_size.deterministic);
    EXPECT_FALSE(only_size.has_deterministic_content_key || only_size.has_deterministic_metadata_key ||
                 only_size.has_deterministic_metadata_nonce || only_size.has_deterministic_wrap_nonce);

    // The full fixture on an intake key decodes all four values, with lengths 32, 32, 12 and 24,
    // and copies both UUIDs as text.
    const jv::KeyFile full = load(write(compact(deterministic(full_deterministic(), intake_key()))));
    EXPECT_TRUE(full.deterministic);
    EXPECT_TRUE(full.has_deterministic_content_key && full.has_deterministic_metadata_key &&
                full.has_deterministic_metadata_nonce && full.has_deterministic_wrap_nonce);
    // Turns a fixed-size byte array from the record into a QByteArray, so it can be compared with
    // filled().
    const auto bytes = [](const auto& array) {
        return QByteArray(reinterpret_cast<const char*>(array.data()), static_cast<qsizetype>(array.size()));
    };
    EXPECT_EQ(bytes(full.deterministic_content_key), filled(32, 6));
    EXPECT_EQ(bytes(full.deterministic_metadata_key), filled(32, 7));
    EXPECT_EQ(bytes(full.deterministic_metadata_nonce), filled(12, 8));
    EXPECT_EQ(bytes(full.deterministic_wrap_nonce), filled(24, 9));
    EXPECT_EQ(full.deterministic_object_uuid, k_uuid);
    EXPECT_EQ(full.deterministic_vault_uuid, k_vault_uuid);
}

// Starts from a fully loaded intake key with deterministic fields. The export fields and key are
// then filled in by hand, so one record holds every field the wipe has to handle.
TEST_F(KeyFiles, CleansingWipesSecretsAndKeepsThePublicFields) {
    jv::KeyFile key = load(write(compact(deterministic(full_deterministic(), intake_key()))));
    key.export_object_uuid = k_uuid;
    key.export_package_sha256 = k_sha;
    key.export_observed_object_version = 9;
    key.export_content_key_b64url = QByteArray(43, 'Q');
    // An intake load leaves key unset, so it is filled with 0x77 and has_key raised to make its
    // wipe visible.
    key.key.fill(0x77);
    key.has_key = true;
    const QByteArray outside = key.intake_public_key; // shared: keeps its bytes

    jv::cleanse_key_file_material(key);
    const auto all_zero = [](const auto& container) {
        return std::all_of(container.begin(), container.end(), [](auto b) { return b == 0; });
    };
    // Fixed-size arrays are expected to be all zero after the wipe.
    EXPECT_TRUE(all_zero(key.key));
    EXPECT_TRUE(all_zero(key.deterministic_content_key));
    EXPECT_TRUE(all_zero(key.deterministic_metadata_key));
    EXPECT_TRUE(all_zero(key.deterministic_metadata_nonce));
    EXPECT_TRUE(all_zero(key.deterministic_wrap_nonce));
    // The byte-array fields keep their lengths (43, 1184 and 64) but hold only zeros. The move
    // test, by contrast, expects its source to end empty.
    EXPECT_EQ(key.export_content_key_b64url, QByteArray(43, '\0'));
    EXPECT_EQ(key.intake_public_key, QByteArray(1184, '\0'));
    EXPECT_EQ(key.intake_private_key, QByteArray(64, '\0'));
    // The wipe wrote into the record's own buffer: the shared copy taken before still has seed 3's
    // bytes.
    EXPECT_EQ(outside, filled(1184, 3));
    // Every flag is lowered and the recipient version set to zero, but the type, both sets of
    // UUIDs, the digest and the observed version are expected to survive.
    EXPECT_FALSE(key.has_key || key.has_deterministic_content_key || key.has_deterministic_metadata_key ||
                 key.has_deterministic_metadata_nonce || key.has_deterministic_wrap_nonce || key.deterministic);
    EXPECT_EQ(key.recipient_key_version, 0u);
    EXPECT_EQ(key.type, KeyType::VaultIntakeKey);
    EXPECT_EQ(key.export_object_uuid, k_uuid);
    EXPECT_EQ(key.export_package_sha256, k_sha);
    EXPECT_EQ(key.export_observed_object_version, 9u);
    EXPECT_EQ(key.deterministic_object_uuid, k_uuid);
    EXPECT_EQ(key.deterministic_vault_uuid, k_vault_uuid);
}

// Moving a record must hand the secrets to the new one and leave the source empty, zeroed and with
// its flags lowered, so no second live copy remains.
TEST_F(KeyFiles, MovingHandsTheSecretsOverAndWipesTheSource) {
    jv::KeyFile source = load(write(compact(deterministic(full_deterministic(), intake_key()))));
    const jv::KeyFile moved(std::move(source));
    EXPECT_EQ(moved.intake_private_key, filled(64, 4));
    EXPECT_TRUE(moved.has_deterministic_content_key);
    EXPECT_TRUE(source.intake_private_key.isEmpty());
    EXPECT_TRUE(std::all_of(source.deterministic_content_key.begin(), source.deterministic_content_key.end(),
                            [](unsigned char b) { return b == 0; }));
    EXPECT_FALSE(source.has_deterministic_content_key);
}

// What the strict reader refuses goes through Qt's parse, and the copies
// made of its text on that path are wiped: the bytes read and Qt's compact
// form of them and, once the member checks run, each string value Qt hands
// out as UTF-16 and the copy of every text the checks read. Qt keeps copies
// of its own that nothing here can wipe, so no memory scan can speak for this
// path; what went through the wipe is a floor.
TEST_F(KeyFiles, QtsPathWipesTheCopiesItMakes) {
    namespace hooks = jv::secret_cleanup_test;
    // Writing "1.0" instead of "1" is valid JSON that the strict reader refuses, which sends the
    // load through Qt's parse before it is refused as not canonical.
    const QByteArray spelled = replace(compact(direct_key()), "\"schema_version\":1", "\"schema_version\":1.0");
    const QString spelled_path = write(spelled);
    // The counters are reset just before the load, so only the bytes this load passes to the wipe
    // are counted.
    hooks::reset_cleanse_counters();
    EXPECT_ENGINE_FAILURE(load(spelled_path), INVALID, "Key file must be canonical compact JSON.");
    // The compact form is two bytes shorter.
    EXPECT_GE(hooks::cleanse_bytes(), 2u * static_cast<std::uint64_t>(spelled.size()) - 2u);

    // 1.5 is Qt's own spelling, not a plain integer. The values are the
    // content key (43 characters) and the key type (18); the names are of
    // 11, 8 and 14.
    const QByteArray fraction = compact(set(direct_key(), "schema_version", 1.5));
    // This file is already compact, so the strict reader refuses it only for the 1.5 and Qt's
    // parse reaches the version check.
    const QString fraction_path = write(fraction);
    hooks::reset_cleanse_counters();
    EXPECT_ENGINE_FAILURE(load(fraction_path), INVALID, "Key file version is unsupported.");
    // The bytes read and Qt's compact form, equal here, count 2 × size. Each string value as
    // UTF-16 counts 2 bytes per character, (43 + 18) × 2. The copies the checks read add 11, 8 and
    // 14 for "content_key", "key_type" and "schema_version", plus both values again.
    EXPECT_GE(hooks::cleanse_bytes(),
              2u * static_cast<std::uint64_t>(fraction.size()) + 2u * (43u + 18u) + (11u + 8u + 14u + 43u + 18u));
}

// A key file of every type, with its secrets as fresh random bytes, so any
// copy the scan finds was made by the load. '@' in `text` stands for the
// base64url text of the next secret, in the order of `secrets`.
struct ScannedKeyFile {
    // Labels failures and the copies found.
    std::string name;
    // The JSON text with each secret's base64url value replaced by a single '@'.
    std::string text;
    struct Secret {
        std::string member;
        // Decoded length of the secret; a fresh random secret of this size is made for each run.
        std::size_t bytes;
        // The record keeps it as its text (the export content key), not decoded.
        bool kept_as_text = false;
    };
    // One entry per '@', in the order the '@'s appear in text.
    std::vector<Secret> secrets;
    // Empty when the load succeeds.
    std::string message;
    // Used only when message is set. Rows that name only a message keep this default; the Qt-path
    // row names its category.
    ErrorCategory category = ErrorCategory::InvalidInvocation;
    // Refused by the strict reader, so read by Qt's parse, whose own storage
    // keeps copies of the text that nothing here can wipe: only the decoded
    // bytes are looked for.
    bool qt_path = false;
    // Loaded as an export key, as verify-export loads it.
    bool export_only = false;
};

// A compact text laid out as Qt's indented writer lays it out: each member
// on a line of its own, indented by four spaces a level, and a space after
// each colon. The text has no escapes.
std::string pretty(const std::string& compact_text) {
    // Walks the compact text once, tracking whether it is inside a string and the current indent,
    // so {"a":1} becomes "{\n    \"a\": 1\n}\n".
    std::string out;
    std::string indent;
    bool in_string = false;
    for (const char c : compact_text) {
        // Inside a string and for every non-structural character the byte is copied. Because the
        // text has no escapes, every quote toggles in_string.
        if (in_string || (c != '{' && c != '}' && c != ',' && c != ':')) {
            in_string = in_string != (c == '"');
            out += c;
        } else if (c == '{') {
            indent += "    ";
            out += "{\n" + indent;
        } else if (c == '}') {
            // Four spaces are dropped before the closing brace, so it lines up with the line that
            // opened the object.
            indent.resize(indent.size() - 4);
            out += "\n" + indent + "}";
        } else if (c == ',') {
            out += ",\n" + indent;
        } else {
            out += ": ";
        }
    }
    // Qt's indented writer ends its output with a line feed.
    return out + "\n";
}

// A key file of the project as a row of its own shape: each key or nonce
// stands as '@' for a fresh secret of its length, every other byte is the
// file's own. So a copy the scan finds was made by the load, not left by
// whatever read the file before.
ScannedKeyFile shipped_key_file(std::string name, const std::string& text) {
    // Finds each secret's value by its member name, notes whether it lies inside the deterministic
    // object, and rebuilds the text with '@' in its place.
    constexpr std::size_t npos = std::string::npos;
    // Only this exact spelling, with no white space, is recognised, which holds for compact files.
    const std::size_t fixture = text.find("\"deterministic\":{");
    // The deterministic object holds no object of its own.
    const std::size_t fixture_end = fixture == npos ? npos : text.find('}', fixture);
    // In an export key the top-level content key is kept as text, so the scan must expect it in
    // that form.
    const bool export_key = text.find("\"key_type\":\"vault-content-verification-key\"") != npos;
    struct Span {
        std::size_t start;
        std::size_t end;
        ScannedKeyFile::Secret secret;
    };
    std::vector<Span> spans;
    for (const std::string member :
         {"content_key", "key", "private_key", "public_key", "metadata_key", "metadata_nonce", "wrap_nonce"}) {
        const std::string pattern = "\"" + member + "\":\"";
        // Every occurrence is taken, so a name used both at the top level and inside the
        // deterministic object yields two secrets.
        for (std::size_t at = text.find(pattern); at != npos; at = text.find(pattern, at + 1)) {
            const std::size_t start = at + pattern.size();
            const std::size_t end = text.find('"', start);
            const bool in_fixture = fixture != npos && at > fixture && at < fixture_end;
            spans.push_back({start,
                             end,
                             {(in_fixture ? "deterministic " : "") + member, (end - start) * 3 / 4,
                              export_key && !in_fixture && member == "content_key"}});
        }
    }
    // Members were found name by name, so their spans are sorted by position to put secrets in the
    // same order as the '@'s written below.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    ScannedKeyFile file{std::move(name), "", {}, ""};
    file.export_only = export_key;
    std::size_t from = 0;
    for (const Span& span : spans) {
        // Copies the bytes between the previous value and this one, then writes '@' in place of
        // the value.
        file.text += text.substr(from, span.start - from) + "@";
        file.secrets.push_back(span.secret);
        from = span.end;
    }
    file.text += text.substr(from);
    // A shipped key file in which no secret was found would scan nothing, so it fails here by
    // name.
    EXPECT_FALSE(file.secrets.empty()) << file.name;
    return file;
}

// Every key file the project ships with its test vectors or brings with its
// independent test data.
std::vector<ScannedKeyFile> shipped_key_files() {
    // Paths below are relative to the directory two levels above the test data, where both the
    // tests and the shared test vectors live.
    const QDir source(jfv_test::data_path(QStringLiteral("../..")));
    QStringList directories = {QStringLiteral("tests/data/independent/keys"),
                               QStringLiteral("tests/data/independent/encrypt/keys")};
    const QString vectors = QStringLiteral("share/jorvelfile-verifier/test_vectors");
    // Each test vector set is a subdirectory, taken in name order, and its key files lie in its
    // keys directory.
    for (const QString& set : QDir(source.filePath(vectors)).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        directories.append(vectors + QStringLiteral("/") + set + QStringLiteral("/keys"));
    }
    std::vector<ScannedKeyFile> files;
    for (const QString& directory : directories) {
        for (const QString& name :
             QDir(source.filePath(directory)).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            const QString relative = directory + QStringLiteral("/") + name;
            files.push_back(
                shipped_key_file(relative.toStdString(), jfv_test::read_file(source.filePath(relative)).toStdString()));
        }
    }
    EXPECT_FALSE(files.empty());
    return files;
}

// Hand-written rows for every key type, with and without deterministic fields, plus refused rows
// and the shipped files. Every text keeps members in name order, so it is already canonical
// compact JSON unless a row changes it on purpose.
std::vector<ScannedKeyFile> scanned_key_files() {
    // The deterministic member with its own members in name order, ending in a comma so it can sit
    // before any member whose name sorts after "deterministic".
    const std::string deterministic =
        "\"deterministic\":{\"content_key\":\"@\",\"fixture_chunk_plaintext_size\":1024,\"metadata_key\":\"@\","
        "\"metadata_nonce\":\"@\",\"object_uuid\":\"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f\","
        "\"vault_uuid\":\"11111111-2222-4333-8444-555555555555\",\"wrap_nonce\":\"@\"},";
    // The fixture's secrets in the order of its four '@'s.
    const std::vector<ScannedKeyFile::Secret> deterministic_secrets = {{"deterministic content_key", 32},
                                                                       {"deterministic metadata_key", 32},
                                                                       {"deterministic metadata_nonce", 12},
                                                                       {"deterministic wrap_nonce", 24}};
    // Joins two secret lists in order, matching where the fixture text falls among the key's own
    // members.
    const auto plus = [](std::vector<ScannedKeyFile::Secret> first, const std::vector<ScannedKeyFile::Secret>& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    std::vector<ScannedKeyFile> files;
    for (const bool fixture : {false, true}) {
        const std::string d = fixture ? deterministic : "";
        const std::vector<ScannedKeyFile::Secret> ds = fixture ? deterministic_secrets
                                                               : std::vector<ScannedKeyFile::Secret>{};
        const std::string suffix = fixture ? " with deterministic fields" : "";
        // "deterministic" sorts after "content_key" and before "key_type", so the fixture's
        // secrets follow the content key.
        files.push_back({"direct" + suffix,
                         "{\"content_key\":\"@\"," + d + "\"key_type\":\"direct-content-key\",\"schema_version\":1}",
                         plus({{"content_key", 32}}, ds), ""});
        for (const char* type : {"root-key", "scope-key", "public-share-key"}) {
            // Here "deterministic" sorts before "key", so the fixture's secrets come first.
            files.push_back({std::string(type) + suffix,
                             "{" + d + "\"key\":\"@\",\"key_type\":\"" + type + "\",\"schema_version\":1}",
                             plus(ds, {{"key", 32}}), ""});
        }
        struct Intake {
            const char* name;
            std::size_t private_bytes; // 0: none
            bool with_public;
        };
        // Each intake row picks a private form (none, the 64-byte seed or the 2400-byte key) and
        // whether the 1184-byte public key is present.
        for (const Intake intake :
             {Intake{"intake public key", 0, true}, Intake{"intake seed", 64, false},
              Intake{"intake private key", 2400, false}, Intake{"intake public key and seed", 64, true},
              Intake{"intake public and private key", 2400, true}}) {
            // The members are placed in name order: algorithm, deterministic, key_type,
            // private_key, public_key, recipient_key_version, schema_version.
            std::string text = "{\"algorithm\":\"ML-KEM-768\"," + d + "\"key_type\":\"vault-intake-key\",";
            std::vector<ScannedKeyFile::Secret> secrets = ds;
            if (intake.private_bytes != 0) {
                text += "\"private_key\":\"@\",";
                secrets.push_back({"private_key", intake.private_bytes});
            }
            if (intake.with_public) {
                text += "\"public_key\":\"@\",";
                secrets.push_back({"public_key", 1184});
            }
            text += "\"recipient_key_version\":3,\"schema_version\":1}";
            files.push_back({intake.name + suffix, text, secrets, ""});
        }
    }
    const std::string export_text =
        "{\"content_key\":\"@\",\"key_type\":\"vault-content-verification-key\","
        "\"object_uuid\":\"0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f\",\"observed_object_version\":7,"
        "\"package_sha256\":\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\","
        "\"schema_version\":1,\"verification_scope\":\"content-and-layout\"}";
    // The only secret is kept as its text, so the record itself is looked for in the 8-bit text
    // form.
    files.push_back({"export", export_text, {{"content_key", 32, true}}, ""});
    // Refused after the key text was read or decoded.
    std::string refused_export = export_text;
    // "content-and-layout" is 18 characters; replacing it with "content" gives a scope the export
    // checks refuse, after the key text was read.
    refused_export.replace(refused_export.find("content-and-layout"), 18, "content");
    files.push_back({"refused export", refused_export, {{"content_key", 32, true}}, "Export key fields are invalid."});
    // 100 bytes decode as base64url but are neither private form, so the length check refuses the
    // key after decoding it.
    files.push_back({"refused intake private key",
                     "{\"algorithm\":\"ML-KEM-768\",\"key_type\":\"vault-intake-key\",\"private_key\":\"@\","
                     "\"recipient_key_version\":3,\"schema_version\":1}",
                     {{"private_key", 100}},
                     "Vault Intake private key has an invalid length."});
    std::string refused_root = "{" + deterministic + "\"key\":\"@\",\"key_type\":\"root-key\",\"schema_version\":1}";
    // The vault UUID is 36 characters. Swapping it for "not-a-uuid" fails the load after the root
    // key and the fixture's keys and nonces were decoded.
    refused_root.replace(refused_root.find("11111111-2222-4333-8444-555555555555"), 36, "not-a-uuid");
    files.push_back({"refused root with deterministic fields", refused_root, plus(deterministic_secrets, {{"key", 32}}),
                     "Deterministic key UUID is invalid."});
    // Refused once the text was read, before anything was decoded.
    files.push_back({"refused version",
                     "{\"content_key\":\"@\",\"key_type\":\"direct-content-key\",\"schema_version\":2}",
                     {{"content_key", 32}},
                     "Key file version is unsupported."});
    // Laid out with white space: refused by the strict reader, as Qt's round
    // trip would refuse it, before Qt sees the text.
    files.push_back({"trailing line feed",
                     "{\"content_key\":\"@\",\"key_type\":\"direct-content-key\",\"schema_version\":1}\n",
                     {{"content_key", 32}},
                     "Key file must be canonical compact JSON."});
    // This row is built in the loop above, so find_if always finds it. Its pretty form carries the
    // most secrets through the white-space refusal.
    const ScannedKeyFile fullest = *std::find_if(files.begin(), files.end(), [](const ScannedKeyFile& file) {
        return file.name == "intake public and private key with deterministic fields";
    });
    files.push_back({"pretty-printed " + fullest.name, pretty(fullest.text), fullest.secrets,
                     "Key file must be canonical compact JSON."});
    // 1.5 is Qt's own spelling, not a plain integer: refused on Qt's path
    // once the key was decoded.
    files.push_back({"refused on Qt's path",
                     "{\"content_key\":\"@\",\"deterministic\":{\"fixture_chunk_plaintext_size\":1.5},"
                     "\"key_type\":\"direct-content-key\",\"schema_version\":1}",
                     {{"content_key", 32}},
                     "Manifest integer is invalid.",
                     ErrorCategory::PackageStructureInvalid,
                     true});
    // Shipped files are scanned as loads expected to succeed, each read by the loader its type
    // calls for.
    for (ScannedKeyFile& shipped : shipped_key_files()) {
        files.push_back(std::move(shipped));
    }
    return files;
}

// How far below the caller's frame the planted copy lies: past the few
// bytes a scan's call takes there, within those its own frames took when it
// ran on the caller's stack. Frames are larger without optimisation.
#if defined(__OPTIMIZE__)
constexpr std::size_t k_planted_depth = 128;
#else
// Deeper than the optimised value, since the frames of the scan and the load are larger without
// optimisation.
constexpr std::size_t k_planted_depth = 1024;
#endif

// Leaves the clear bytes of `secret` in a local of a frame below the
// caller's, as a function that forgot to wipe one would; called again with
// null from the same place, it wipes the same local.
[[gnu::noinline]] void leave_in_this_frame(const jfv_test::MaskedSecret* secret) {
    // The planted copy lives only in this frame; it stays in the dead stack once the function
    // returns.
    std::array<char, 64> local;
    // The null call reaches the same stack slot, so wiping it removes the planted copy before
    // later scans could report it.
    if (secret == nullptr) {
        ::explicit_bzero(local.data(), local.size());
        return;
    }
    // The clear bytes pass through a heap buffer that is wiped at once, so the stack local is the
    // only copy left to find.
    std::vector<char> clear;
    clear.reserve(secret->size());
    secret->append_clear_to(clear);
    std::memcpy(local.data(), clear.data(), clear.size());
    jfv_test::wipe(clear);
    // Kept, though nothing reads it.
    asm volatile("" : : "r"(local.data()) : "memory");
}

// The copy lies a frame deeper than the caller's next call, as a load's
// locals lie below the frame of the function the caller called.
[[gnu::noinline]] void leave_on_the_stack(const jfv_test::MaskedSecret* secret) {
    // Padding of the planted depth pushes the next call's frame that far below this one, as
    // load_below does for the load.
    std::array<char, k_planted_depth> frame;
    asm volatile("" : : "r"(frame.data()) : "memory");
    leave_in_this_frame(secret);
    asm volatile("" : : "r"(frame.data()) : "memory");
}

// Loads the key file below a frame as deep as the planted copy's, so that a
// scan called from the caller's frame, whose own call takes the top of that
// depth, still sees every dead frame the load left.
[[gnu::noinline]] jv::KeyFile load_below(const QString& path, bool export_only) {
    // The same padding as leave_on_the_stack, so a load's dead frames lie where the check above
    // showed the scan can reach.
    std::array<char, k_planted_depth> frame;
    asm volatile("" : : "r"(frame.data()) : "memory");
    jv::KeyFile key = export_only ? jv::VaultVerification::load_export_key_file(path)
                                  : jv::VaultVerification::load_key_file(path);
    asm volatile("" : : "r"(frame.data()) : "memory");
    // Returning the record moves it to the caller, so its secrets end in the caller's storage
    // rather than in this frame.
    return key;
}

// No copy of a key file's secrets outlives the load, whether it succeeded
// (and the key was destroyed) or was refused once the text had been read:
// not the base64url text as single bytes (UTF-8 and Latin-1 alike), not as
// UTF-16, and not the decoded bytes; for every shape, and for every key file
// the project ships, in the heap and in the stack below the caller alike.
TEST_F(KeyFiles, NoCopyOfTheKeyOutlivesTheKeyFile) {
    JFV_SKIP_MEMORY_SCAN_UNDER_ASAN();
    {
        // The scan sees a text that a QString holds.
        const jfv_test::MaskedSecret text = jfv_test::MaskedSecret::random(32).base64url();
        std::vector<char> clear;
        clear.reserve(text.size());
        text.append_clear_to(clear);
        QString held = QString::fromLatin1(clear.data(), static_cast<qsizetype>(clear.size()));
        // The 8-bit copy is wiped first, so only the QString's UTF-16 copy is there to be found.
        jfv_test::wipe(clear);
        EXPECT_FALSE(jfv_test::find_in_writable_memory(text.utf16()).isEmpty());
        // Wipes the QString's 43 characters, 86 bytes, so this check leaves nothing for the scans
        // below.
        jv::secure_cleanse_memory(held.data(), static_cast<std::size_t>(held.size()) * sizeof(QChar));
    }
    {
        // The scan sees a copy left in a dead frame below the caller's, as a
        // load leaves its locals.
        const jfv_test::MaskedSecret secret = jfv_test::MaskedSecret::random(32);
        // The scan runs while the planted copy is in the dead frame. The null call then wipes it
        // before the result is judged.
        leave_on_the_stack(&secret);
        const QStringList found = jfv_test::find_in_writable_memory(secret);
        leave_on_the_stack(nullptr);
        EXPECT_EQ(found.size(), 1) << found.join(QStringLiteral(", ")).toStdString();
        // Exactly one hit, in the stack, shows the scan reaches dead frames below the caller and
        // finds nothing else of a fresh secret.
        EXPECT_TRUE(!found.isEmpty() && found.front().startsWith(QStringLiteral("[stack]+")))
            << found.join(QStringLiteral(", ")).toStdString();
    }
    const QString path = guard_.work_path(QStringLiteral("key.json"));
    // Collected over every row and reported at the end as one string, so a failure lists every
    // copy found.
    std::vector<std::string> copies;
    for (const ScannedKeyFile& file : scanned_key_files()) {
        SCOPED_TRACE(file.name);
        // Every form of every secret, made before the load: nothing may
        // allocate between the load and the scan.
        std::vector<jfv_test::MaskedSecret> raw;
        std::vector<jfv_test::MaskedSecret> text;
        std::vector<jfv_test::MaskedSecret> wide;
        // The file text plus each secret's text is an upper bound on the written length, since
        // each '@' is one byte. Reserving it means the buffer never grows and leaves no unwiped
        // old copy behind.
        std::size_t size = file.text.size();
        for (const ScannedKeyFile::Secret& secret : file.secrets) {
            raw.push_back(jfv_test::MaskedSecret::random(secret.bytes));
            text.push_back(raw.back().base64url());
            wide.push_back(text.back().utf16());
            size += text.back().size();
        }
        // Per secret: as 8-bit text, as UTF-16 text, decoded.
        std::vector<const jfv_test::MaskedSecret*> forms;
        for (std::size_t i = 0; i < file.secrets.size(); ++i) {
            // Three forms per secret: index 3i is the 8-bit text, 3i + 1 the UTF-16 text and 3i +
            // 2 the decoded bytes, which look relies on.
            forms.insert(forms.end(), {&text[i], &wide[i], &raw[i]});
        }
        // On Qt's path only decoded bytes count, since Qt's own storage may hold the text;
        // otherwise any form found is a copy.
        const auto look = [&](const std::vector<QStringList>& found) {
            for (std::size_t i = 0; i < forms.size(); ++i) {
                const bool decoded = i % 3 == 2;
                if (!found[i].isEmpty() && (decoded || !file.qt_path)) {
                    copies.push_back(file.name + ": " + file.secrets[i / 3].member + " " +
                                     (decoded      ? "decoded"
                                      : i % 3 == 0 ? "as 8-bit text"
                                                   : "as UTF-16 text") +
                                     " at " + found[i].join(QStringLiteral(", ")).toStdString());
                }
            }
        };
        {
            // The file's text in a buffer sized once and wiped once written.
            std::vector<char> clear;
            clear.reserve(size);
            std::size_t next = 0;
            for (const char c : file.text) {
                if (c == '@') {
                    text.at(next++).append_clear_to(clear);
                } else {
                    clear.push_back(c);
                }
            }
            ASSERT_EQ(next, file.secrets.size());
            // Written with a raw descriptor from the one buffer, so the only clear copies of the
            // text are that buffer and the file.
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            const bool written = ::write(fd, clear.data(), clear.size()) == static_cast<ssize_t>(clear.size());
            ::close(fd);
            // The buffer is wiped before the write result is asserted, so a failed write still
            // leaves no copy in memory.
            jfv_test::wipe(clear);
            ASSERT_TRUE(written);
        }
        // For refused rows, the scan runs right after the failure is captured and before it is
        // checked, so nothing runs between the load and the scan.
        if (!file.message.empty()) {
            const engine_test::QuietFailure failure =
                engine_test::quiet_failure_of([&] { (void)load_below(path, file.export_only); });
            look(jfv_test::find_in_writable_memory(forms));
            EXPECT_QUIET_FAILURE(failure, file.category, file.message.c_str());
        } else {
            // Judged only after the second scan: nothing may run between the
            // key's end and the scan that could overwrite the dead frames
            // where the load ran.
            std::vector<QStringList> held_found;
            {
                // While the record is alive it must hold each secret, so this scan shows each form
                // the record keeps is one the scan can see.
                const jv::KeyFile key = load_below(path, file.export_only);
                // The record itself holds every secret, in the one form it
                // keeps: the scan must see each.
                held_found = jfv_test::find_in_writable_memory(forms);
            }
            // The second scan runs after the record is destroyed; anything found now outlived the
            // key file.
            look(jfv_test::find_in_writable_memory(forms));
            for (std::size_t i = 0; i < file.secrets.size(); ++i) {
                // Export content keys are kept as text, form 3i; every other secret is kept
                // decoded, form 3i + 2.
                const std::size_t held = file.secrets[i].kept_as_text ? 3 * i : 3 * i + 2;
                EXPECT_FALSE(held_found[held].isEmpty()) << file.secrets[i].member;
            }
        }
    }
    QFile::remove(path);
    std::string all;
    for (const std::string& copy : copies) {
        all += copy + "\n";
    }
    // Comparing the joined list with "" prints every copy found when the test fails, along with
    // their count.
    EXPECT_EQ(all, "") << copies.size() << " copies";
}

TEST_F(KeyFiles, AFailedLoadWipesWhatItHadDecoded) {
    // Fails on the vault UUID after both deterministic keys were stored.
    const QString path = write(
        compact(deterministic(set(full_deterministic(), "vault_uuid", QStringLiteral("not-a-uuid")), root_key())));
    // Counting starts just before the load, so the total covers only what the failing load passed
    // to the wipe.
    jv::secret_cleanup_test::reset_cleanse_counters();
    EXPECT_ENGINE_FAILURE(load(path), INVALID, "Deterministic key UUID is invalid.");
    // At least the root key and the two deterministic keys (32 bytes each) and
    // the metadata nonce went through the wipe.
    EXPECT_GE(jv::secret_cleanup_test::cleanse_bytes(), 32u * 3 + 12u);
}

} // namespace

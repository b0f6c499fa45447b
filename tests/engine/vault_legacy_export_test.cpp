// Legacy format 0 and export verification on builder-made packages: the
// builder's legacy packages match an independent implementation's, each
// package wrong in two ways reports the fault whose check runs first (with the
// format 1 outcome of the same damage beside it where the orders differ), late
// chunk faults are found only after earlier plaintext reached the output, and
// an export key pairs with exactly one package before anything in it is
// examined.

#include "engine_test_support.h"
#include "temp_dir.h"
#include "vault_file_key.h"
#include "vault_internal.h"
#include "vault_package_builder.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace jv = jf::verification;
using jfv_test::ExportKey;
using jfv_test::Retag;
using jfv_test::VaultPackage;
using jfv_test::VaultPackageSpec;
using jv::ErrorCategory;
using jv::KeyType;

namespace {

// Drives the verification engine against builder-made packages: each test writes a package and a
// key file into the fixture's work directory, then checks the exact error category and message the
// engine reports, or the info it returns. Spec, package and key edits are small function objects
// that table rows combine with both(), so one loop per test builds, damages, writes and verifies
// every row. with_output runs a routine against a freshly created output file and keeps what
// reached it even when the routine fails, which is how the tests tell a late fault from an early
// one. expect_work_holds then checks that no output or hidden file was left behind.
constexpr ErrorCategory AUTH = ErrorCategory::AuthenticationFailed;
constexpr ErrorCategory PSI = ErrorCategory::PackageStructureInvalid;
constexpr ErrorCategory UNSUPPORTED = ErrorCategory::UnsupportedFormat;
constexpr ErrorCategory INVALID = ErrorCategory::InvalidInvocation;
constexpr ErrorCategory IO = ErrorCategory::IoFailed;
constexpr ErrorCategory OPT_IN = ErrorCategory::LegacyV0OptInRequired;
constexpr ErrorCategory MISMATCH = ErrorCategory::VectorMismatch;
// Any category: the row's message is nullptr, the package verifies.
constexpr ErrorCategory NONE = ErrorCategory::ReportInvalid;

// expect_outcome compares each of these with the engine's message by exact string equality, so a
// change in the engine's wording breaks every row that uses it.
const char* const k_auth_failed = "Authentication failed.";
const char* const k_pairing_failed = "Package/key pairing failed.";
const char* const k_legacy_format = "Unsupported legacy V0 package format.";
const char* const k_legacy_envelope = "Legacy metadata envelope is invalid.";
const char* const k_commitment_field = "Legacy metadata contains a V1 commitment field.";
// Reported where a base64url member decodes to the wrong number of bytes, as with the 11-byte and
// 23-byte nonces below.
const char* const k_length = "Base64url value has an invalid length.";
const char* const k_wrap_parameters = "File-key wrap parameters are invalid.";
const char* const k_metadata_wrap_parameters = "Metadata key-wrap parameters are invalid.";
const char* const k_envelope_parameters = "Metadata envelope parameters are invalid.";
const char* const k_schema = "Protected metadata schema version is invalid.";

// 32 MiB (2^25 bytes) is the chunk size every legacy spec starts from. The format 1 runs of the
// order table use 1024 instead. 134217728 (128 MiB) is a second size that legacy verification
// accepts in the rows that use it.
constexpr std::uint64_t k_cps = 33554432;
// Used wherever a row needs an object UUID other than the package's own, either in protected
// metadata or in an export key.
const QString k_other_uuid = QStringLiteral("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");

// Gives lower-case hex, the form compared with the engine's plaintext_sha256 and package_sha256
// strings.
QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Decodes a base64url manifest or key-file member. With AbortOnBase64DecodingErrors, malformed
// text yields an empty array instead of a partial decode.
QByteArray b64url_bytes(const QJsonValue& value) {
    return QByteArray::fromBase64(value.toString().toLatin1(),
                                  QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
}

// A plaintext that differs at every offset, so moved or swapped chunks show.
QByteArray pattern(qsizetype size, int seed = 0) {
    // Uninitialized is enough here because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        // Worked values for seed 0: byte 0 is 0, byte 1 is 29, byte 251 is (7279 + 1) & 0xff =
        // 112, and byte 256 is (7424 + 1) & 0xff = 1. Because 29 * 256 is a multiple of 256, the i
        // / 251 term is what keeps byte 256 from repeating byte 0.
        bytes[i] = static_cast<char>((i * 29 + seed * 13 + i / 251) & 0xff);
    }
    return bytes;
}

// Starts a format 0 spec with 32 MiB chunks and a 700-byte pattern. 700 bytes fit in one chunk, so
// rows built from it have one chunk unless a damage adds more.
VaultPackageSpec legacy_spec(KeyType type = KeyType::DirectContentKey, qsizetype plaintext_size = 700) {
    VaultPackageSpec spec;
    spec.key_type = type;
    spec.format_version = 0;
    spec.chunk_plaintext_size = k_cps;
    spec.plaintext = pattern(plaintext_size);
    return spec;
}

using Adjust = std::function<void(VaultPackageSpec&)>;
using Damage = std::function<void(VaultPackage&)>;
using KeyEdit = std::function<void(ExportKey&)>;
// No-op edits for table columns that leave the spec, the package or the export key as built.
const Adjust k_as_is = [](VaultPackageSpec&) {};
const Damage k_intact = [](VaultPackage&) {};
const KeyEdit k_same_key = [](ExportKey&) {};

// Builds a Damage that sets one manifest member by its dotted path. path and value are captured by
// copy so the function can run after this call returns; path points at a string literal.
Damage member(const char* path, const QJsonValue& value) {
    return [path, value](VaultPackage& p) { jfv_test::set_manifest_member(p, QString::fromLatin1(path), value); };
}
// Same for a member of the protected metadata. The rows named "no ..." pass QJsonValue::Undefined
// here.
Damage protected_member(const char* name, const QJsonValue& value) {
    return [name, value](VaultPackage& p) { jfv_test::set_protected_member(p, QString::fromLatin1(name), value); };
}
// Applies first, then second, to the same package. Nesting both() chains three edits, as in the
// chunk rows.
Damage both(Damage first, Damage second) {
    return [first, second](VaultPackage& p) {
        first(p);
        second(p);
    };
}
// Changes byte 3 of chunk 0's entry. Every row using it expects an authentication failure from
// that chunk unless an earlier check fires.
const Damage k_flip_chunk_0 = [](VaultPackage& p) { jfv_test::flip_byte(p, jfv_test::chunk_name(0), 3); };
// Both formats refuse generation 0 in their envelope checks, so rows pair it with a second fault
// to see which check runs first.
const Damage k_generation_0 = member("metadata.generation", 0);
// 11 bytes where 12 belong.
const Damage k_short_metadata_nonce = member("metadata.nonce", QStringLiteral("AAAAAAAAAAAAAAA"));
// 23 bytes where 24 belong.
const Damage k_short_wrap_nonce = member("file_key_wrap.nonce", jv::b64url(QByteArray(23, '\x17')));

// Every file goes into guard_'s work directory under a fixed name. Repeated calls replace the
// earlier file of that name, and expect_work_holds can list exactly what should remain.
class LegacyExport : public ::testing::Test {
protected:
    jfv_test::TempDirGuard guard_;

    // Writes the package's container bytes and returns the path that verification is given.
    QString write_package(const VaultPackage& package, const QString& name = QStringLiteral("p.jfv")) {
        const QString path = guard_.work_path(name);
        jfv_test::write_package(package, path);
        return path;
    }
    // Writes the key text as k.json and loads it with the full-key loader, so malformed key text
    // fails here rather than in the operation under test.
    jv::KeyFile key(const QByteArray& text, const QString& name = QStringLiteral("k.json")) {
        const QString path = guard_.work_path(name);
        jfv_test::write_key_file(path, text);
        return jv::VaultVerification::load_key_file(path);
    }
    // Writes an export key record as export.json and loads it with the export-key loader; each
    // call replaces the previous export.json.
    jv::KeyFile export_key(const ExportKey& values) {
        const QString path = guard_.work_path(QStringLiteral("export.json"));
        jfv_test::write_key_file(path, jfv_test::export_key_file_json(values));
        return jv::VaultVerification::load_export_key_file(path);
    }

    // Runs `routine` with an output file and returns what reached it before
    // the routine returned or failed.
    struct Outcome {
        // Whether the routine failed, with the category and message it reported.
        engine_test::Failure failure;
        // The output file's bytes after the routine, including a partial write from a routine that
        // failed part way.
        QByteArray written;
    };
    Outcome with_output(const std::function<void(const jv::PlaintextOutput*)>& routine) {
        const QString path = guard_.work_path(QStringLiteral("output.bin"));
        jv::PlaintextOutput output;
        // O_EXCL refuses a leftover output.bin, so every routine starts from a new, empty file.
        output.descriptor = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // EXPECT rather than ASSERT: a failed open still runs the routine, and the routine's own
        // failure then shows in the row.
        EXPECT_GE(output.descriptor, 0);
        Outcome outcome;
        // failure_of catches the engine failure, so the file is still closed, read and removed
        // whatever the routine did.
        outcome.failure = engine_test::failure_of([&] { routine(&output); });
        ::close(output.descriptor);
        // The file is read before it is removed so that bytes written before a failure are kept.
        outcome.written = jfv_test::read_file(path);
        QFile::remove(path);
        return outcome;
    }

    // Nothing but the named files is left in the work directory.
    void expect_work_holds(const QStringList& names) {
        // The expected names are sorted because entryList is sorted by name too. The two lists
        // then compare as one string, and a mismatch prints both lists in full.
        QStringList expected = names;
        expected.sort();
        // Hidden and System entries are included so that a leftover hidden temporary file counts
        // as present.
        const QStringList present = QDir(guard_.work()).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        EXPECT_EQ(present.join(QStringLiteral(", ")).toStdString(), expected.join(QStringLiteral(", ")).toStdString());
    }
};

// A nullptr message means the call must succeed, and the category is then ignored; this is why
// success rows carry NONE. Otherwise the message and the category must both match.
void expect_outcome(const engine_test::Failure& failure, ErrorCategory category, const char* message) {
    if (message == nullptr) {
        EXPECT_FALSE(failure.raised) << failure.message;
    } else {
        EXPECT_TRUE(failure.raised);
        EXPECT_EQ(failure.message, std::string(message));
        EXPECT_EQ(failure.category, category);
    }
}

// ---- The builder's legacy packages, from outside ---------------------------------

// The independent set's legacy packages, rebuilt from their plaintext, their
// key files and the values their manifests state (UUIDs, nonces; the content
// key under a root or scope wrap is unwrapped): the manifest, the wrapped file
// key, the envelope with the legacy protected metadata, every chunk, the empty
// manifest tag and the container must come out the same byte for byte.
TEST_F(LegacyExport, ReproducesIndependentLegacyPackagesByteForByte) {
    const QString root = jfv_test::data_path(QStringLiteral("independent"));
    // Each independent package is paired with the key file it was made with. The commitment
    // package reuses the direct key.
    const struct {
        const char* package;
        const char* key;
        // When set, the protected metadata that package carries instead of
        // the template: a forbidden commitment field and no name or digest.
        bool commitment;
    } cases[] = {
        {"legacy-v0-direct", "direct", false},
        {"v0-root", "root", false},
        {"v0-scope", "scope", false},
        {"v0-v1-commitment", "direct", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        const QString package_path = root + QStringLiteral("/packages/") + QLatin1String(c.package) +
                                     QStringLiteral(".jfv");
        const QByteArray key_text =
            jfv_test::read_file(root + QStringLiteral("/keys/") + QLatin1String(c.key) + QStringLiteral(".json"));
        const jv::KeyFile key_file = key(key_text);
        // The package is loaded only to read the values the rebuild must reuse. Its format must be
        // 0, or the rest of the row would compare unlike packages.
        const jv::Loaded loaded = jv::load(package_path, QString());
        const jv::Manifest& manifest = loaded.manifest;
        ASSERT_EQ(manifest.format_version, 0u);

        VaultPackageSpec spec;
        spec.format_version = 0;
        spec.chunk_plaintext_size = k_cps;
        // All four packages share one plaintext and display name, so only the key kind, the key
        // and the manifest-stated values differ between rows.
        spec.plaintext = jfv_test::read_file(root + QStringLiteral("/plaintext/legacy-v0.bin"));
        spec.display_name = QStringLiteral("legacy-v0.bin");
        spec.key_type = key_file.type;
        const QJsonObject key_json = QJsonDocument::fromJson(key_text).object();
        // A direct key file holds the content key itself. For the other kinds the key file holds a
        // wrapping key, so the content key is recovered through the package's own wrap, and its
        // wrap nonce is reused so the wrapped bytes can match.
        if (key_file.type == KeyType::DirectContentKey) {
            spec.key = b64url_bytes(key_json.value(QStringLiteral("content_key")));
        } else {
            spec.key = b64url_bytes(key_json.value(QStringLiteral("key")));
            spec.content_key = jv::resolve_file_key(manifest, loaded.fixed, key_file);
            spec.wrap_nonce = b64url_bytes(manifest.file_key_wrap.nonce);
        }
        // The UUIDs and the metadata nonce are copied from the manifest, so these inputs to the
        // rebuilt bytes are the independent package's own.
        spec.object_uuid = manifest.object_uuid;
        spec.vault_uuid = manifest.metadata.vault_uuid;
        spec.metadata_nonce = b64url_bytes(manifest.metadata.nonce);
        VaultPackage package = jfv_test::build(spec);
        // The commitment package carries a protected metadata text other than the template. It is
        // written here literally, with the object UUID spliced in, before packing.
        if (c.commitment) {
            jfv_test::set_protected_metadata(package, QByteArray(R"({"format_version":0,"metadata_schema_version":1,)"
                                                                 R"("object_uuid":")") +
                                                          spec.object_uuid.toLatin1() + "\"}");
        }
        // The whole container is compared, so any difference in any entry or in the archive
        // framing fails the row.
        EXPECT_EQ(jfv_test::pack(package), jfv_test::read_file(package_path));
    }
}

// Builds a root-key legacy package in memory and checks it against the legacy template, then
// requires the streamed writer to produce the same container bytes.
TEST_F(LegacyExport, StreamedLegacyPackagesAreTheInMemoryOnes) {
    // Sizes 0 and 3000 both fit in one 32 MiB chunk; size 0 covers the empty plaintext.
    for (const qsizetype size : {qsizetype{0}, qsizetype{3000}}) {
        SCOPED_TRACE(size);
        const VaultPackageSpec spec = legacy_spec(KeyType::RootKey, size);
        const VaultPackage package = jfv_test::build(spec);
        // A legacy package's manifest tag entry is empty.
        EXPECT_TRUE(package.entry(QStringLiteral("manifest/tag.bin")).isEmpty());
        // The protected metadata must equal the legacy template filled in with the display name,
        // the object UUID and the plaintext digest.
        EXPECT_EQ(package.protected_metadata,
                  jfv_test::legacy_protected_metadata_text(spec.display_name, spec.object_uuid,
                                                           package.plaintext_sha256));
        const QString input = guard_.work_path(QStringLiteral("plain.bin"));
        jfv_test::write_file(input, spec.plaintext);
        const QString output = guard_.work_path(QStringLiteral("streamed.jfv"));
        // The streamed writer reads the plaintext from the file and must produce the in-memory
        // build byte for byte.
        jfv_test::write_streamed_package(spec, jfv_test::file_plaintext(input), output);
        EXPECT_EQ(jfv_test::read_file(output), jfv_test::pack(package));
        // Both files are removed so the next size starts with neither present.
        QFile::remove(input);
        QFile::remove(output);
    }
}

// ---- Legacy packages that verify ---------------------------------------------------

TEST_F(LegacyExport, LegacyPackagesOfEveryKeyKindVerifyAndDecryptWithTheOptIn) {
    const struct {
        const char* name;
        KeyType type;
        std::uint64_t chunk_size;
        qsizetype plaintext_size;
    } cases[] = {
        {"direct", KeyType::DirectContentKey, k_cps, 700},
        {"direct, empty", KeyType::DirectContentKey, k_cps, 0},
        {"direct, 128 MiB chunks", KeyType::DirectContentKey, 134217728, 5000},
        {"root", KeyType::RootKey, k_cps, 1},
        {"scope, 128 MiB chunks", KeyType::ScopeKey, 134217728, 700},
        {"public share", KeyType::PublicShareKey, k_cps, 2048},
        {"vault intake", KeyType::VaultIntakeKey, k_cps, 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec = legacy_spec(c.type, c.plaintext_size);
        // Overrides the 32 MiB default where a row tests 128 MiB chunks. Every size here, 5000
        // bytes at most, still gives one chunk.
        spec.chunk_plaintext_size = c.chunk_size;
        const VaultPackage package = jfv_test::build(spec);
        const QString path = write_package(package);
        const jv::KeyFile key_file = key(package.key_file);

        // The third argument is the legacy opt-in. Without it, a format 0 package stops at the
        // opt-in check, as TheOptInIsTestedAfterTheLoad shows.
        const jv::PackageInfo info = jv::VaultVerification::verify_package(path, key_file, true);
        EXPECT_EQ(info.format_version, 0u);
        // Format 0 has no manifest authentication, and a full key does not give content-only info.
        EXPECT_FALSE(info.structural_manifest_authenticated);
        EXPECT_FALSE(info.content_only);
        EXPECT_EQ(info.plaintext_sha256, sha256_hex(spec.plaintext));
        EXPECT_EQ(info.package_sha256, sha256_hex(jfv_test::pack(package)));
        EXPECT_EQ(info.chunk_count, 1u);
        EXPECT_EQ(info.total_plaintext_size, static_cast<std::uint64_t>(c.plaintext_size));
        // One 16-byte tag per chunk: 700 bytes give 716, and the empty plaintext gives 16.
        EXPECT_EQ(info.total_ciphertext_size, static_cast<std::uint64_t>(c.plaintext_size) + 16);
        EXPECT_EQ(info.object_uuid, spec.object_uuid);
        EXPECT_EQ(info.vault_uuid, spec.vault_uuid);

        const QString output = guard_.work_path(QStringLiteral("plain.out"));
        // The arguments after the output are overwrite (false) and the legacy opt-in (true).
        // Decrypt must report the same digests that verify did.
        const jv::PackageInfo decrypted = jv::VaultVerification::decrypt(path, key_file, output, false, true);
        EXPECT_EQ(decrypted.plaintext_sha256, info.plaintext_sha256);
        EXPECT_EQ(decrypted.package_sha256, info.package_sha256);
        EXPECT_EQ(jfv_test::read_file(output), spec.plaintext);
        QFile::remove(output);
    }
}

// Streams a three-chunk scope-key legacy package from a source generated on demand, decrypts it to
// a file, and compares digests and totals.
TEST_F(LegacyExport, MultiChunkLegacyPackageFromAGeneratedSource) {
    VaultPackageSpec spec = legacy_spec(KeyType::ScopeKey);
    // Two full 32 MiB chunks plus 1000 bytes give three chunks and 3 * 16 = 48 bytes of tags on
    // top of the plaintext.
    const std::uint64_t size = 2 * k_cps + 1000;
    const QString path = guard_.work_path(QStringLiteral("big.jfv"));
    const jfv_test::StreamedPackage made = jfv_test::write_streamed_package(
        spec,
        jfv_test::generated_plaintext(size,
                                      [](std::uint64_t offset, char* data, std::size_t length) {
                                          for (std::size_t i = 0; i < length; ++i) {
                                              // Each byte depends only on its absolute offset, so
                                              // the bytes are the same however the writer slices
                                              // its reads.
                                              data[i] = static_cast<char>(((offset + i) * 131 + 7) % 256);
                                          }
                                      }),
        path);
    EXPECT_EQ(made.chunk_count, 3u);
    const jv::KeyFile key_file = key(made.key_file);
    const QString output = guard_.work_path(QStringLiteral("plain.out"));
    const jv::PackageInfo info = jv::VaultVerification::decrypt(path, key_file, output, false, true);
    EXPECT_EQ(info.plaintext_sha256, made.plaintext_sha256);
    EXPECT_EQ(info.chunk_count, 3u);
    EXPECT_EQ(info.total_plaintext_size, size);
    EXPECT_EQ(info.total_ciphertext_size, size + 48);
    // The decrypted file is hashed on disk, so the test checks what was actually written and not
    // only what the engine reported.
    EXPECT_EQ(jv::sha256_file(output), made.plaintext_sha256);
    QFile::remove(output);
}

// ---- Legacy order collisions ---------------------------------------------------------

struct OrderCase {
    const char* name;
    KeyType type;
    // Edits the spec before the build, for faults the builder must write in, such as another
    // metadata key source.
    Adjust adjust;
    // Edits the built package after the build, so the builder's own consistency is broken only
    // where the row wants it.
    Damage damage;
    // Changes the VaultPackageSpec the key file is written from (another key, say).
    Adjust key;
    // Expected outcome of the format 0 run, with the opt-in given.
    ErrorCategory legacy_category;
    const char* legacy_message; // nullptr: verifies
    // The same spec and damage as format 1 with 1024-byte chunks.
    ErrorCategory v1_category;
    const char* v1_message; // nullptr: verifies
};

// Runs each row's paired faults through verify_package in format 0 and in format 1, and compares
// which fault each format reports.
TEST_F(LegacyExport, LegacyChecksRunInTheirOwnOrder) {
    // A fixed 32-byte key applied only to the key-file spec, so the package is built under the
    // spec's key and verified under this one.
    const Adjust other_key = [](VaultPackageSpec& s) { s.key = QByteArray(32, '\x0d'); };
    // Builds a Vault Intake package whose metadata names the root-or-scope key source. Its rows
    // expect format 0 to fail authentication where format 1 verifies the intact package.
    const Adjust intake_with_root_metadata = [](VaultPackageSpec& s) {
        s.metadata_key_source = QStringLiteral("root-or-scope-key");
        s.deterministic_key_fields = false;
    };
    // Sets AAD algorithm 1 and reseals the metadata so the envelope still authenticates. Under it,
    // format 0 accepts an empty or missing protected object UUID, while format 1 fails
    // authentication.
    const Damage aad_1_resealed = [](VaultPackage& p) {
        jfv_test::set_manifest_member(p, QStringLiteral("metadata.aad_algorithm"), 1);
        jfv_test::reseal_metadata(p);
    };
    // Adds one to the stated plaintext total, so 700 becomes 701, and leaves the chunks as built.
    const Damage totals_off = [](VaultPackage& p) {
        jfv_test::set_manifest_member(p, QStringLiteral("total_plaintext_size"),
                                      p.manifest.value(QStringLiteral("total_plaintext_size")).toInteger() + 1);
    };
    // Each row carries either two faults or one fault the two formats judge differently, so the
    // reported message shows which check runs first in each format.
    const OrderCase cases[] = {
        // Manifest values come first, the key after them.
        {"chunk size 1024 and a wrong key", KeyType::RootKey, k_as_is, member("chunk_plaintext_size", 1024),
         other_key, UNSUPPORTED, k_legacy_format, AUTH, k_auth_failed},
        {"chunk size 134217728 and a wrong key", KeyType::RootKey, k_as_is, member("chunk_plaintext_size", 134217728),
         other_key, AUTH, k_auth_failed, UNSUPPORTED, "Unsupported package format."},
        {"package version 2 and a wrong key", KeyType::DirectContentKey, k_as_is, member("package_version", 2),
         other_key, UNSUPPORTED, k_legacy_format, PSI, "Package version is invalid."},
        // The file key is resolved before any envelope value is looked at.
        {"wrong root key and generation 0", KeyType::RootKey, k_as_is, k_generation_0, other_key, AUTH, k_auth_failed,
         AUTH, k_auth_failed},
        // Envelope values before the nonce here; the nonce first in format 1.
        {"generation 0 and an 11-byte nonce", KeyType::DirectContentKey, k_as_is,
         both(k_generation_0, k_short_metadata_nonce), k_as_is, PSI, k_legacy_envelope, PSI, k_length},
        {"kind 'link' and an 11-byte nonce", KeyType::ScopeKey, k_as_is,
         both(member("metadata.object_kind", QStringLiteral("link")), k_short_metadata_nonce), k_as_is, PSI,
         k_legacy_envelope, PSI, k_length},
        {"aad algorithm 3", KeyType::DirectContentKey, k_as_is, member("metadata.aad_algorithm", 3), k_as_is, PSI,
         k_legacy_envelope, UNSUPPORTED, "Unsupported metadata AAD algorithm."},
        // The metadata key source before the envelope values.
        {"unknown metadata key source and generation 0", KeyType::DirectContentKey, k_as_is,
         both(member("metadata.key_source", QStringLiteral("scope-key")), k_generation_0), k_as_is, UNSUPPORTED,
         "Unsupported legacy metadata key source.", UNSUPPORTED, "Unsupported metadata key source."},
        {"root-or-scope metadata with a Vault Intake key", KeyType::VaultIntakeKey, intake_with_root_metadata,
         k_intact, k_as_is, AUTH, k_auth_failed, NONE, nullptr},
        {"root-or-scope metadata with a Vault Intake key and generation 0", KeyType::VaultIntakeKey,
         intake_with_root_metadata, k_generation_0, k_as_is, AUTH, k_auth_failed, PSI, "Metadata envelope is invalid."},
        {"root-or-scope metadata with a direct content key", KeyType::DirectContentKey,
         [](VaultPackageSpec& s) { s.metadata_key_source = QStringLiteral("root-or-scope-key"); }, k_intact, k_as_is,
         AUTH, k_auth_failed, PSI, "Metadata key source is inconsistent."},
        {"direct metadata with a root key", KeyType::RootKey,
         [](VaultPackageSpec& s) { s.metadata_key_source = QStringLiteral("direct-content-key"); }, k_intact, k_as_is,
         AUTH, k_auth_failed, PSI, "Metadata key source is inconsistent."},
        // No key-wrap consistency test and no deterministic metadata key.
        {"direct metadata with a wrapped key", KeyType::DirectContentKey, k_as_is,
         member("metadata.wrapped_key", QStringLiteral("AAAA")), k_as_is, NONE, nullptr, PSI,
         "Metadata key wrap is invalid."},
        {"a deterministic metadata key in the key file", KeyType::RootKey, k_as_is, k_intact,
         [](VaultPackageSpec& s) { s.metadata_key = QByteArray(32, '\x21'); }, NONE, nullptr, AUTH, k_auth_failed},
        // Forbidden members before the bindings; presence alone fails.
        {"a V1 commitment field and a wrong protected object UUID", KeyType::DirectContentKey, k_as_is,
         both(protected_member("format_version", 0), protected_member("object_uuid", k_other_uuid)), k_as_is, PSI,
         k_commitment_field, AUTH, k_auth_failed},
        {"a V1 commitment field and a wrong metadata_schema_version", KeyType::RootKey, k_as_is,
         both(protected_member("chunk_nonce_scheme", QStringLiteral("fixed-zero32-be64-index-v1")),
              protected_member("metadata_schema_version", 2)),
         k_as_is, PSI, k_commitment_field, PSI, k_schema},
        {"legacy_file_base_nonce_b64, empty", KeyType::DirectContentKey, k_as_is,
         protected_member("legacy_file_base_nonce_b64", QString()), k_as_is, PSI, k_commitment_field, NONE, nullptr},
        {"manifest_auth_tag_b64 of the stored tag", KeyType::DirectContentKey, k_as_is,
         [](VaultPackage& p) {
             // Copies the stored tag entry's bytes, in standard base64, into the protected
             // metadata. The format 0 run fails on the member's presence alone, while the format 1
             // run verifies.
             jfv_test::set_protected_member(
                 p, QStringLiteral("manifest_auth_tag_b64"),
                 QString::fromLatin1(p.entry(QStringLiteral("manifest/tag.bin")).toBase64()));
         },
         k_as_is, PSI, k_commitment_field, NONE, nullptr},
        // The protected bindings.
        {"a wrong metadata_schema_version and a wrong protected object UUID", KeyType::DirectContentKey, k_as_is,
         both(protected_member("metadata_schema_version", 2), protected_member("object_uuid", k_other_uuid)), k_as_is,
         AUTH, k_auth_failed, PSI, k_schema},
        {"no metadata_schema_version", KeyType::DirectContentKey, k_as_is,
         protected_member("metadata_schema_version", QJsonValue::Undefined), k_as_is, NONE, nullptr, PSI, k_schema},
        {"metadata_schema_version as text", KeyType::DirectContentKey, k_as_is,
         protected_member("metadata_schema_version", QStringLiteral("1")), k_as_is, PSI, "Manifest integer is invalid.",
         PSI, "Manifest integer is invalid."},
        {"empty protected object UUID, AAD algorithm 1", KeyType::DirectContentKey, k_as_is,
         both(aad_1_resealed, protected_member("object_uuid", QString())), k_as_is, NONE, nullptr, AUTH,
         k_auth_failed},
        {"no protected object UUID, AAD algorithm 1", KeyType::ScopeKey, k_as_is,
         both(aad_1_resealed, protected_member("object_uuid", QJsonValue::Undefined)), k_as_is, NONE, nullptr, AUTH,
         k_auth_failed},
        {"empty protected object UUID, AAD algorithm 2", KeyType::DirectContentKey, k_as_is,
         protected_member("object_uuid", QString()), k_as_is, AUTH, k_auth_failed, AUTH, k_auth_failed},
        {"a wrong plaintext digest", KeyType::DirectContentKey, k_as_is,
         protected_member("plaintext_sha256_hex", QString(64, QLatin1Char('0'))), k_as_is, NONE, nullptr, MISMATCH,
         "Plaintext SHA-256 does not match protected metadata."},
        // Totals only after every chunk; the layout before any chunk in format 1.
        {"totals off by one and the chunk flipped", KeyType::DirectContentKey, k_as_is,
         both(totals_off, k_flip_chunk_0), k_as_is, AUTH, k_auth_failed, PSI, "Chunk layout is invalid."},
        {"totals off by one", KeyType::DirectContentKey, k_as_is, totals_off, k_as_is, PSI,
         "Legacy V0 totals are inconsistent.", PSI, "Chunk layout is invalid."},
    };
    // Every row runs twice: once as format 0 with 32 MiB chunks, and once as format 1 with
    // 1024-byte chunks, from the same adjust, damage and key edit.
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool legacy : {true, false}) {
            SCOPED_TRACE(legacy ? "format 0" : "format 1");
            VaultPackageSpec spec = legacy_spec(c.type);
            if (!legacy) {
                spec.format_version = 1;
                spec.chunk_plaintext_size = 1024;
            }
            // adjust runs after the format is chosen, so a row's spec change applies to both runs.
            c.adjust(spec);
            VaultPackage package = jfv_test::build(spec);
            c.damage(package);
            // The key edit works on a copy, so the package stays built from the unedited spec and
            // only the key file differs.
            VaultPackageSpec key_spec = spec;
            c.key(key_spec);
            const QString path = write_package(package);
            // The key file is generated from the spec rather than taken from the package, which
            // lets the key edit change it.
            const jv::KeyFile key_file = key(jfv_test::key_file_json(key_spec));
            const engine_test::Failure failure =
                engine_test::failure_of([&] { (void)jv::VaultVerification::verify_package(path, key_file, true); });
            if (legacy) {
                expect_outcome(failure, c.legacy_category, c.legacy_message);
            } else {
                expect_outcome(failure, c.v1_category, c.v1_message);
            }
        }
    }
}

// A totals mismatch is found only after the whole plaintext has gone out.
TEST_F(LegacyExport, LegacyTotalsAreComparedAfterThePlaintextWasWritten) {
    // 900 bytes in one chunk give a correct total_ciphertext_size of 916, so 917 is off by one.
    const VaultPackageSpec spec = legacy_spec(KeyType::RootKey, 900);
    VaultPackage package = jfv_test::build(spec);
    jfv_test::set_manifest_member(package, QStringLiteral("total_ciphertext_size"), 917);
    const QString path = write_package(package);
    const jv::KeyFile key_file = key(package.key_file);
    const jv::Loaded loaded = jv::load(path, QString());
    // Calls the legacy routine directly with an output, so the bytes it wrote before failing can
    // be read back.
    const Outcome outcome =
        with_output([&](const jv::PlaintextOutput* output) { jv::validate_v0_and_decrypt(loaded, key_file, output); });
    expect_outcome(outcome.failure, PSI, "Legacy V0 totals are inconsistent.");
    // All 900 plaintext bytes reached the output before the totals comparison failed.
    EXPECT_EQ(outcome.written, spec.plaintext);

    // Through decrypt the written plaintext is removed again.
    EXPECT_ENGINE_FAILURE(
        jv::VaultVerification::decrypt(path, key_file, guard_.work_path(QStringLiteral("plain.out")), false, true), PSI,
        "Legacy V0 totals are inconsistent.");
    // decrypt removed its output, and with_output removed its own file, so only the package and
    // the key remain.
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json")});
}

// Packages with a full 32 MiB chunk: each chunk is checked in its turn, so
// a bad later chunk is found after the earlier ones were written, and a bad
// earlier chunk hides a bad later one.
TEST_F(LegacyExport, LegacyChunksAreCheckedOneByOneAsTheyAreDecrypted) {
    // Chunk 0 full, chunk 1 holds the last 200 bytes.
    static const VaultPackageSpec spec = legacy_spec(KeyType::DirectContentKey, static_cast<qsizetype>(k_cps) + 200);
    // static because the package holds 32 MiB of plaintext: it is built once, and each row starts
    // from a copy.
    static const VaultPackage base = jfv_test::build(spec);
    // What a fault found in chunk 1 or later leaves in the output: exactly chunk 0's plaintext.
    const QByteArray first_chunk = spec.plaintext.left(static_cast<qsizetype>(k_cps));
    const QString chunk_1 = jfv_test::chunk_name(1);
    // Every row ends with this after changing chunk entries, so the rows report their chunk faults
    // rather than a chunk count mismatch.
    const Damage matched = [](VaultPackage& p) { jfv_test::match_manifest_to_chunks(p); };
    // Appends a third chunk holding 4 bytes. This turns the 200-byte chunk 1 into a short chunk in
    // the middle, found only after chunk 0 is written.
    const Damage tail_chunk = [](VaultPackage& p) {
        jfv_test::append_chunk(p, jfv_test::encrypt_chunk(p, 2, QByteArray("tail")));
    };
    // 15 bytes are fewer than the 16-byte tag each chunk carries, so chunk 1 cannot be a valid
    // chunk.
    const Damage short_last = [chunk_1](VaultPackage& p) { jfv_test::set_entry(p, chunk_1, QByteArray(15, 'x')); };
    // Leaves chunk 0 as the only chunk, for the rows that then grow it or append after it.
    const Damage only_chunk_0 = [](VaultPackage& p) { jfv_test::drop_chunk(p, 1); };
    const struct {
        const char* name;
        Damage damage;
        ErrorCategory category;
        const char* message;
        QByteArray written;
    } cases[] = {
        {"an incomplete middle chunk", both(tail_chunk, matched), PSI,
         "Legacy V0 intermediate chunk is incomplete.", first_chunk},
        {"chunk 0 flipped and an incomplete middle chunk", both(k_flip_chunk_0, both(tail_chunk, matched)), AUTH,
         k_auth_failed, QByteArray()},
        {"a 15-byte last chunk", both(short_last, matched), PSI, "Legacy V0 chunk size is invalid.", first_chunk},
        {"an only chunk one byte over", both(only_chunk_0, [](VaultPackage& p) {
             // Chunk 0 becomes 32 MiB + 17 bytes, one byte over a full chunk with its tag, and is
             // refused before anything is written.
             jfv_test::set_entry(p, jfv_test::chunk_name(0), p.entry(jfv_test::chunk_name(0)) + 'x');
             jfv_test::match_manifest_to_chunks(p);
         }),
         PSI, "Legacy V0 chunk size is invalid.", QByteArray()},
        // Format 1 refuses this layout: the count formula says one chunk.
        {"an empty chunk after the full one", both(only_chunk_0, [](VaultPackage& p) {
             // An encrypted empty chunk at index 1 is its 16-byte tag alone. Format 0 accepts it
             // after a full chunk, giving 2 chunks and k_cps + 32 bytes of ciphertext.
             jfv_test::append_chunk(p, jfv_test::encrypt_chunk(p, 1, QByteArray()));
             jfv_test::match_manifest_to_chunks(p);
         }),
         NONE, nullptr, first_chunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row damages its own copy, so base stays intact.
        VaultPackage package = base;
        c.damage(package);
        const QString path = write_package(package);
        const jv::KeyFile key_file = key(package.key_file);
        const jv::Loaded loaded = jv::load(path, QString());
        jv::PackageInfo info;
        const Outcome outcome = with_output(
            [&](const jv::PlaintextOutput* output) { info = jv::validate_v0_and_decrypt(loaded, key_file, output); });
        expect_outcome(outcome.failure, c.category, c.message);
        // QByteArray == is used rather than EXPECT_EQ so a mismatch prints a size instead of
        // megabytes of bytes.
        EXPECT_TRUE(outcome.written == c.written) << outcome.written.size() << " bytes written";
        if (c.message == nullptr) {
            // The plaintext digest is chunk 0's alone, since the empty second chunk adds no bytes.
            EXPECT_EQ(info.plaintext_sha256, sha256_hex(first_chunk));
            EXPECT_EQ(info.chunk_count, 2u);
            EXPECT_EQ(info.total_ciphertext_size, k_cps + 32);
        }
        QFile::remove(path);
    }

    // The same late fault through decrypt leaves nothing behind.
    VaultPackage package = base;
    // Same fault as the first row, now through decrypt, which must remove the chunk 0 plaintext it
    // already wrote.
    tail_chunk(package);
    matched(package);
    const QString path = write_package(package);
    const jv::KeyFile key_file = key(package.key_file);
    EXPECT_ENGINE_FAILURE(
        jv::VaultVerification::decrypt(path, key_file, guard_.work_path(QStringLiteral("plain.out")), false, true), PSI,
        "Legacy V0 intermediate chunk is incomplete.");
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json")});
}

TEST_F(LegacyExport, AnEmptyLastChunkAfterFullChunksIsRefusedInFormat1) {
    VaultPackageSpec spec;
    // 2048 bytes make two full chunks at the 1024-byte size that the format 1 tests here decrypt
    // in.
    spec.plaintext = pattern(2048);
    VaultPackage package = jfv_test::build(spec);
    // Appends an empty chunk at index 2. The manifest is matched and retagged, so the test expects
    // the layout message rather than an authentication failure.
    jfv_test::append_chunk(package, jfv_test::encrypt_chunk(package, 2, QByteArray()));
    jfv_test::match_manifest_to_chunks(package, Retag::Yes);
    const QString path = write_package(package);
    // No opt-in is needed: this is a format 1 package.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(path, key(package.key_file), false), PSI,
                          "Chunk layout is invalid.");
}

// ---- The legacy opt-in ------------------------------------------------------------

TEST_F(LegacyExport, TheOptInIsTestedAfterTheLoad) {
    // Each row is checked without the opt-in through verify and both decrypt paths, then with the
    // opt-in through verify.
    const VaultPackageSpec spec = legacy_spec(KeyType::RootKey);
    const struct {
        const char* name;
        Damage damage;
        ErrorCategory category;
        const char* message;
        // With the opt-in instead.
        ErrorCategory opted_category;
        const char* opted_message; // nullptr: verifies
    } cases[] = {
        {"intact", k_intact, OPT_IN, "Legacy V0 requires --allow-legacy-v0.", NONE, nullptr},
        // The legacy checks run only once the opt-in is given.
        {"chunk size 1024", member("chunk_plaintext_size", 1024), OPT_IN, "Legacy V0 requires --allow-legacy-v0.",
         UNSUPPORTED, k_legacy_format},
        {"a 32-byte manifest tag",
         [](VaultPackage& p) { jfv_test::set_entry(p, QStringLiteral("manifest/tag.bin"), QByteArray(32, '\x01')); },
         PSI, "Package fixed entries are incomplete.", PSI, "Package fixed entries are incomplete."},
        {"a chunk count of 2", member("chunk_count", 2), PSI, "Chunk entries are incomplete.", PSI,
         "Chunk entries are incomplete."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackage package = jfv_test::build(spec);
        c.damage(package);
        const QString path = write_package(package);
        const jv::KeyFile key_file = key(package.key_file);
        const QString output = guard_.work_path(QStringLiteral("plain.out"));
        // The load failures (the tag and the chunk count) are reported ahead of the opt-in
        // message, so the load runs first.
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(path, key_file, false), c.category, c.message);
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(path, key_file, output, false, false), c.category,
                              c.message);
        // The replacing path opens its save file first, and still leaves the
        // existing output as it was.
        jfv_test::write_file(output, "old");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(path, key_file, output, true, false), c.category,
                              c.message);
        // The replacing decrypt must not have touched the existing output.
        EXPECT_EQ(jfv_test::read_file(output), QByteArray("old"));
        QFile::remove(output);
        // With the opt-in, the intact package verifies, chunk size 1024 reaches the legacy format
        // check, and the load failures stay the same.
        const engine_test::Failure opted =
            engine_test::failure_of([&] { (void)jv::VaultVerification::verify_package(path, key_file, true); });
        expect_outcome(opted, c.opted_category, c.opted_message);
        // None of the three failing calls left a save file or an output.
        expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json")});
    }
}

// ---- Export verification ----------------------------------------------------------

struct ExportCase {
    const char* name;
    KeyType type;
    // Applied before the export key is read from the package, so the key's digest names the
    // damaged bytes.
    Damage damage;
    // Edits the export key values after they are read from the package.
    KeyEdit key;
    ErrorCategory category;
    const char* message; // nullptr: verifies
};

// Each row damages a 2500-byte format 1 package or edits its export key, then expects
// verify_export's outcome. Rows are ordered to show the shape checks first, then the object
// pairing, then the content.
TEST_F(LegacyExport, ExportShapeChecksRunInOrderAndThePairingAfterThem) {
    // Keeps the digest and the content key but names another object, so only the object pairing
    // differs.
    const KeyEdit other_object = [](ExportKey& k) { k.object_uuid = k_other_uuid; };
    // A different 32-byte content key, while the object and the digest still pair.
    const KeyEdit other_content_key = [](ExportKey& k) { k.content_key = QByteArray(32, '\x0e'); };
    // Sets the root-or-scope metadata key source, which is inconsistent over a direct wrap.
    const Damage root_metadata = member("metadata.key_source", QStringLiteral("root-or-scope-key"));
    const ExportCase cases[] = {
        {"intact direct", KeyType::DirectContentKey, k_intact, k_same_key, NONE, nullptr},
        {"intact root", KeyType::RootKey, k_intact, k_same_key, NONE, nullptr},
        {"intact scope", KeyType::ScopeKey, k_intact, k_same_key, NONE, nullptr},
        {"intact public share", KeyType::PublicShareKey, k_intact, k_same_key, NONE, nullptr},
        {"intact vault intake", KeyType::VaultIntakeKey, k_intact, k_same_key, NONE, nullptr},
        {"the largest observed version", KeyType::RootKey, k_intact,
         [](ExportKey& k) { k.observed_object_version = 2147483647; }, NONE, nullptr},
        // Never decrypted, never unwrapped: garbage of the right sizes passes.
        {"garbage envelope and wrapped key of valid sizes", KeyType::RootKey,
         [](VaultPackage& p) {
             // Each entry keeps its built length and only its bytes change. The export key is read
             // afterwards, so its digest matches the filled package.
             for (const char* name : {"metadata/ciphertext.bin", "metadata/tag.bin", "wrapped-file-key/ciphertext.bin",
                                      "wrapped-file-key/tag.bin"}) {
                 const QString entry = QString::fromLatin1(name);
                 jfv_test::set_entry(p, entry, QByteArray(p.entry(entry).size(), '\x5a'));
             }
         },
         k_same_key, NONE, nullptr},
        {"package version 2 and chunk size 134217728", KeyType::DirectContentKey,
         both(member("package_version", 2), member("chunk_plaintext_size", 134217728)), k_same_key, UNSUPPORTED,
         "Export verification requires a supported V1 package."},
        {"chunk size 134217728 and an unknown wrap", KeyType::RootKey,
         both(member("chunk_plaintext_size", 134217728), member("file_key_wrap.algorithm", QStringLiteral("AES-KW"))),
         k_same_key, PSI, "Package chunk geometry is invalid."},
        {"an unknown wrap and a 23-byte nonce", KeyType::RootKey,
         both(member("file_key_wrap.algorithm", QStringLiteral("AES-KW")), k_short_wrap_nonce), k_same_key,
         UNSUPPORTED, "File-key wrap is unsupported."},
        // wrap_valid: key_source, version, recipient_key_version, then the nonce.
        {"wrap key source direct on XChaCha and a 23-byte nonce", KeyType::RootKey,
         both(member("file_key_wrap.key_source", QStringLiteral("direct-content-key")), k_short_wrap_nonce),
         k_same_key, PSI, k_wrap_parameters},
        {"wrap version 2 and a 23-byte nonce", KeyType::ScopeKey,
         both(member("file_key_wrap.version", 2), k_short_wrap_nonce), k_same_key, PSI, k_wrap_parameters},
        {"wrap recipient version 1 and a 23-byte nonce", KeyType::PublicShareKey,
         both(member("file_key_wrap.recipient_key_version", 1), k_short_wrap_nonce), k_same_key, PSI,
         k_wrap_parameters},
        {"a 23-byte nonce and a 31-byte wrapped key", KeyType::RootKey,
         both(k_short_wrap_nonce,
              [](VaultPackage& p) {
                  // A 31-byte wrapped key alone is a wrap-parameter fault, as a later row shows,
                  // but the 23-byte nonce's length error comes first.
                  jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/ciphertext.bin"), QByteArray(31, 'w'));
              }),
         k_same_key, PSI, k_length},
        {"a padded nonce", KeyType::RootKey,
         member("file_key_wrap.nonce", jv::b64url(QByteArray(23, '\x17')) + QStringLiteral("=")), k_same_key, PSI,
         "Base64url value is not canonical."},
        {"a 31-byte wrapped key", KeyType::RootKey,
         [](VaultPackage& p) {
             // On its own, the 31-byte wrapped key is reported as a wrap-parameter fault, not a
             // base64url length fault.
             jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/ciphertext.bin"), QByteArray(31, 'w'));
         },
         k_same_key, PSI, k_wrap_parameters},
        {"a direct wrap with a 16-byte tag", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             // A 16-byte tag on a direct wrap is refused as a wrap-parameter fault.
             jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/tag.bin"), QByteArray(16, 't'));
         },
         k_same_key, PSI, k_wrap_parameters},
        {"an intake wrap with recipient version 0", KeyType::VaultIntakeKey,
         member("file_key_wrap.recipient_key_version", 0), k_same_key, PSI, k_wrap_parameters},
        {"wrap version 2 and an upper-case vault UUID", KeyType::RootKey,
         both(member("file_key_wrap.version", 2),
              member("metadata.vault_uuid", QStringLiteral("11111111-2222-4333-8444-55555555555A"))),
         k_same_key, PSI, k_wrap_parameters},
        {"an upper-case vault UUID and an 11-byte metadata nonce", KeyType::RootKey,
         both(member("metadata.vault_uuid", QStringLiteral("11111111-2222-4333-8444-55555555555A")),
              k_short_metadata_nonce),
         k_same_key, PSI, "Object UUID is not canonical lowercase UUIDv4."},
        {"an 11-byte metadata nonce and generation 0", KeyType::RootKey, both(k_short_metadata_nonce, k_generation_0),
         k_same_key, PSI, k_length},
        {"aad algorithm 3", KeyType::DirectContentKey, member("metadata.aad_algorithm", 3), k_same_key, PSI,
         k_envelope_parameters},
        {"generation 0 and root-or-scope metadata over a direct wrap", KeyType::DirectContentKey,
         both(k_generation_0, root_metadata), k_same_key, PSI, k_envelope_parameters},
        {"root-or-scope metadata over a direct wrap", KeyType::DirectContentKey, root_metadata, k_same_key, PSI,
         k_metadata_wrap_parameters},
        {"direct metadata over a root wrap", KeyType::RootKey,
         member("metadata.key_source", QStringLiteral("direct-content-key")), k_same_key, PSI,
         k_metadata_wrap_parameters},
        {"root metadata with recipient version 1", KeyType::ScopeKey, member("metadata.recipient_key_version", 1),
         k_same_key, PSI, k_metadata_wrap_parameters},
        {"intake metadata with wrap algorithm 0", KeyType::VaultIntakeKey, member("metadata.wrap_algorithm", 0),
         k_same_key, PSI, k_metadata_wrap_parameters},
        {"intake metadata with a 1159-byte wrapped key", KeyType::VaultIntakeKey,
         member("metadata.wrapped_key", jv::b64url(QByteArray(1159, 'k'))), k_same_key, PSI, k_length},
        // The object pairing only after every shape check, the content after it.
        {"root-or-scope metadata over a direct wrap, key for another object", KeyType::DirectContentKey,
         root_metadata, other_object, PSI, k_metadata_wrap_parameters},
        {"key for another object", KeyType::RootKey, k_intact, other_object, AUTH, k_pairing_failed},
        {"key for another object with another content key", KeyType::RootKey, k_intact,
         [&](ExportKey& k) {
             // Both edits together still give the pairing failure, so the content key is tried
             // only once the object pairs.
             other_object(k);
             other_content_key(k);
         },
         AUTH, k_pairing_failed},
        {"another content key", KeyType::RootKey, k_intact, other_content_key, AUTH, k_auth_failed},
        {"the plaintext total off by one", KeyType::ScopeKey, member("total_plaintext_size", 2501), k_same_key, PSI,
         "Chunk layout is invalid."},
        {"a flipped manifest tag", KeyType::ScopeKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("manifest/tag.bin"), 0); }, k_same_key, AUTH,
         k_auth_failed},
        {"a flipped chunk", KeyType::DirectContentKey, k_flip_chunk_0, k_same_key, AUTH, k_auth_failed},
    };
    // Each row builds a fresh 2500-byte package; at 1024-byte chunks that is 1024 + 1024 + 452,
    // hence the three chunks expected below.
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec;
        spec.key_type = c.type;
        spec.plaintext = pattern(2500);
        VaultPackage package = jfv_test::build(spec);
        c.damage(package);
        // Read after the damage, so the package digest pairs with the written file and the row
        // tests the checks past that pairing. 3 is the observed object version, which the info
        // must echo.
        ExportKey values = jfv_test::export_key_of(package, 3);
        c.key(values);
        const QString path = write_package(package);
        const jv::KeyFile key_file = export_key(values);
        jv::PackageInfo info;
        const engine_test::Failure failure =
            engine_test::failure_of([&] { info = jv::VaultVerification::verify_export(path, key_file); });
        expect_outcome(failure, c.category, c.message);
        // A success reports format 1, an authenticated manifest, and content-only info carrying
        // the key's observed version.
        if (c.message == nullptr) {
            EXPECT_EQ(info.plaintext_sha256, sha256_hex(spec.plaintext));
            EXPECT_EQ(info.package_sha256, values.package_sha256);
            EXPECT_EQ(info.object_uuid, spec.object_uuid);
            EXPECT_EQ(info.vault_uuid, spec.vault_uuid);
            EXPECT_EQ(info.chunk_count, 3u);
            EXPECT_EQ(info.format_version, 1u);
            EXPECT_TRUE(info.structural_manifest_authenticated);
            EXPECT_TRUE(info.content_only);
            EXPECT_EQ(info.observed_object_version, values.observed_object_version);
        }
    }
}

// The export key's digest names one package: any other file, even one that is
// no container at all, fails the pairing before it is read.
TEST_F(LegacyExport, AnExportKeyForAnotherPackageFailsBeforeTheContainerIsRead) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::RootKey;
    spec.plaintext = pattern(1500);
    const VaultPackage package = jfv_test::build(spec);
    // The export key of the intact package; each file written below has a different digest.
    const ExportKey values = jfv_test::export_key_of(package);
    const jv::KeyFile key_file = export_key(values);

    VaultPackage broken = package;
    // A chunk count of seven, which the package does not have, so reading this container fails.
    jfv_test::set_manifest_member(broken, QStringLiteral("chunk_count"), 7);
    const struct {
        QByteArray bytes;
        const char* read_failure;
    } others[] = {
        {QByteArray("not a package at all\n"), "Expected a local ZIP entry header."},
        {QByteArray(), "Archive ends unexpectedly."},
        {jfv_test::pack(broken), "Chunk entries are incomplete."},
    };
    const QString output = guard_.work_path(QStringLiteral("plain.out"));
    // Each file carries a distinct read failure, and the row checks that none of them shows while
    // the digest does not pair.
    for (const auto& [bytes, read_failure] : others) {
        SCOPED_TRACE(read_failure);
        const QString path = guard_.work_path(QStringLiteral("other.jfv"));
        jfv_test::write_file(path, bytes);
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, key_file), AUTH, k_pairing_failed);
        // Before the output is examined too: an existing one stays as it is.
        jfv_test::write_file(output, "old");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(path, key_file, output), AUTH, k_pairing_failed);
        EXPECT_EQ(jfv_test::read_file(output), QByteArray("old"));
        QFile::remove(output);

        // With the digest of that very file, the pairing passes and the file
        // fails where any package read fails.
        ExportKey own = values;
        // The same key with the digest of these exact bytes. The pairing now passes and the file's
        // own read failure appears, so the pairing was all that hid it.
        own.package_sha256 = sha256_hex(bytes);
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, export_key(own)), PSI, read_failure);
    }
    // A missing file cannot be opened, so no digest can be taken, and the I/O failure comes ahead
    // of the pairing.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(guard_.work_path(QStringLiteral("missing.jfv")),
                                                               key_file),
                          IO, "Could not open package.");
}

// A builder-made legacy package with its own export key: the digest pairs,
// the format does not.
TEST_F(LegacyExport, ExportVerificationRefusesALegacyPackage) {
    const VaultPackage package = jfv_test::build(legacy_spec(KeyType::DirectContentKey));
    const QString path = write_package(package);
    const jv::KeyFile key_file = export_key(jfv_test::export_key_of(package));
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, key_file), UNSUPPORTED,
                          "Export verification requires a supported V1 package.");
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(path, key_file,
                                                                guard_.work_path(QStringLiteral("plain.out"))),
                          UNSUPPORTED, "Export verification requires a supported V1 package.");
    // Neither call left an output file behind.
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("export.json")});
}

// Under a wrong content key the manifest tag fails before any chunk is
// decrypted, so nothing reaches the output; a bad chunk 1 only after chunk 0
// went out.
TEST_F(LegacyExport, ExportContentIsCheckedBeforeAnyPlaintextGoesOut) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::ScopeKey;
    spec.plaintext = pattern(2500);
    VaultPackage package = jfv_test::build(spec);
    // Chunk 1 is corrupted, and chunk 0 is not.
    jfv_test::flip_byte(package, jfv_test::chunk_name(1), 7);
    const QString path = write_package(package);
    // Read after the corruption, so the digest pairs in both rows.
    ExportKey values = jfv_test::export_key_of(package);
    const struct {
        const char* name;
        KeyEdit edit;
        QByteArray written;
    } cases[] = {
        {"the package's content key", k_same_key, spec.plaintext.left(1024)},
        {"another content key", [](ExportKey& k) { k.content_key = QByteArray(32, '\x0e'); }, QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportKey edited = values;
        c.edit(edited);
        const jv::KeyFile key_file = export_key(edited);
        // The second argument is the digest that the edited key names, matching the written
        // package.
        const jv::Loaded loaded = jv::load(path, edited.package_sha256);
        const Outcome outcome =
            with_output([&](const jv::PlaintextOutput* output) { jv::validate_export(loaded, key_file, output); });
        // Both rows fail authentication and differ only in what was written. Under the right key,
        // chunk 0's 1024 bytes went out. Under the wrong key nothing did, since the manifest tag
        // is checked before any chunk.
        expect_outcome(outcome.failure, AUTH, k_auth_failed);
        EXPECT_EQ(outcome.written, c.written);
    }
}

// Publishes a decrypted export, then shows an existing output refused after the pairing, and no
// leftovers after a later failure.
TEST_F(LegacyExport, DecryptExportPublishesOnlyANewFileAfterThePairing) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::PublicShareKey;
    spec.plaintext = pattern(3000);
    const VaultPackage package = jfv_test::build(spec);
    const QString path = write_package(package);
    // 9 is the observed object version, which the info must echo.
    const ExportKey values = jfv_test::export_key_of(package, 9);
    const jv::KeyFile key_file = export_key(values);
    const QString output = guard_.work_path(QStringLiteral("plain.out"));

    const jv::PackageInfo info = jv::VaultVerification::decrypt_export(path, key_file, output);
    EXPECT_EQ(jfv_test::read_file(output), spec.plaintext);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &status), 0);
    // Only the permission bits are compared: the output must be owner read and write only.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(info.content_only);
    EXPECT_EQ(info.observed_object_version, 9u);
    EXPECT_EQ(info.package_sha256, values.package_sha256);
    EXPECT_EQ(info.plaintext_sha256, sha256_hex(spec.plaintext));

    // An existing file is refused after the pairing, whatever the package
    // holds, and is left untouched; there is no replacing variant.
    jfv_test::write_file(output, "old");
    // The intact package still gets the output error, so the output is checked after the pairing
    // and before the content.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(path, key_file, output), IO,
                          "Output exists. Use --overwrite to replace it.");
    VaultPackage unsupported = package;
    // AAD algorithm 3 is an envelope-parameter fault. Its export key is taken after the change, so
    // the digest still pairs.
    jfv_test::set_manifest_member(unsupported, QStringLiteral("metadata.aad_algorithm"), 3);
    const QString unsupported_path = write_package(unsupported, QStringLiteral("aad3.jfv"));
    const jv::KeyFile unsupported_key = export_key(jfv_test::export_key_of(unsupported));
    // With an existing output, the faulty package gives the same I/O message: its envelope fault
    // is never reached.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(unsupported_path, unsupported_key, output), IO,
                          "Output exists. Use --overwrite to replace it.");
    EXPECT_EQ(jfv_test::read_file(output), QByteArray("old"));
    QFile::remove(output);
    // Once the output is removed, the envelope fault is what remains.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(unsupported_path, unsupported_key, output), PSI,
                          k_envelope_parameters);

    // A failure after the pairing leaves no output and no hidden file.
    ExportKey wrong = values;
    // A wrong content key passes the pairing and fails on the content.
    wrong.content_key = QByteArray(32, '\x0e');
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(path, export_key(wrong), output), AUTH,
                          k_auth_failed);
    // plain.out is absent from the list: neither a published output nor a leftover save file
    // remains.
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("aad3.jfv"), QStringLiteral("export.json")});
}

// Full keys and export keys each have their own operations; the key is tested
// before the package or the output is looked at.
TEST_F(LegacyExport, KeysGoOnlyToTheirOwnOperations) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::RootKey;
    spec.plaintext = pattern(1200);
    const VaultPackage package = jfv_test::build(spec);
    const QString path = write_package(package);
    // A full key and an export key for the same package.
    const jv::KeyFile full = key(package.key_file);
    const jv::KeyFile exported = export_key(jfv_test::export_key_of(package));
    // With a missing package the key mismatch is still reported, so the key is tested before the
    // package is opened.
    const QString missing = guard_.work_path(QStringLiteral("missing.jfv"));
    const QString existing = guard_.work_path(QStringLiteral("existing.out"));
    jfv_test::write_file(existing, "old");
    const QString output = guard_.work_path(QStringLiteral("plain.out"));

    for (const QString& package_path : {path, missing}) {
        SCOPED_TRACE(package_path.toStdString());
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(package_path, full), INVALID,
                              "Export verification requires a valid Vault export key.");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt_export(package_path, full, output), INVALID,
                              "Export verification requires a valid Vault export key.");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(package_path, exported, false), INVALID,
                              "Export keys require verify-export or decrypt-export.");
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(package_path, exported, true), INVALID,
                              "Export keys require verify-export or decrypt-export.");
        // Both overwrite settings give the key error, and existing.out keeps its content.
        for (const bool overwrite : {false, true}) {
            EXPECT_ENGINE_FAILURE(jv::VaultVerification::decrypt(package_path, exported, existing, overwrite, false),
                                  INVALID, "Export keys require decrypt-export.");
        }
    }
    EXPECT_EQ(jfv_test::read_file(existing), QByteArray("old"));
    // A full key file given to the export-key loader is refused at load time.
    EXPECT_ENGINE_FAILURE((void)jv::VaultVerification::load_export_key_file(guard_.work_path(QStringLiteral("k.json"))),
                          INVALID, "Export verification requires a Vault export key.");

    // The right pair works.
    EXPECT_TRUE(jv::VaultVerification::verify_export(path, exported).content_only);
    EXPECT_FALSE(jv::VaultVerification::verify_package(path, full, false).content_only);
    expect_work_holds({QStringLiteral("p.jfv"), QStringLiteral("k.json"), QStringLiteral("export.json"),
                       QStringLiteral("existing.out")});
}

// Export key records the loader never makes: an incomplete one is refused
// before anything is read; content key text that does not decode is refused
// only after the shape checks and the object pairing.
TEST_F(LegacyExport, HandMadeExportKeysAreRefusedInTheirTurn) {
    VaultPackageSpec spec;
    spec.plaintext = pattern(1100);
    const VaultPackage package = jfv_test::build(spec);
    const QString path = write_package(package);
    const ExportKey values = jfv_test::export_key_of(package);
    // Builds the KeyFile record directly, bypassing the loader, with the package's real digest.
    const auto make = [&values](const QByteArray& content, const QString& object, std::uint64_t observed) {
        jv::KeyFile k;
        k.type = KeyType::VaultContentVerificationKey;
        k.export_content_key_b64url = content;
        k.export_object_uuid = object;
        k.export_package_sha256 = values.package_sha256;
        k.export_observed_object_version = observed;
        return k;
    };
    // The content key as canonical base64url. A 32-byte key gives 43 characters, so chopped(1)
    // leaves 42.
    const QByteArray good = jv::b64url(values.content_key).toLatin1();
    // 43 characters, the length of a valid encoding, none of them a base64url character.
    const QByteArray bad(43, '!');

    // Observed version 0 is refused as an invalid export key before the package is read.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, make(good, values.object_uuid, 0)), INVALID,
                          "Export verification requires a valid Vault export key.");
    // A 42-character content key is refused in the same way.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, make(good.chopped(1), values.object_uuid, 1)),
                          INVALID, "Export verification requires a valid Vault export key.");
    // The right length but undecodable text, reported only once the object pairs.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, make(bad, values.object_uuid, 1)), INVALID,
                          "Key material is not canonical base64url.");
    // With another object UUID the pairing fails first, so the bad text is never decoded.
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_export(path, make(bad, k_other_uuid, 1)), AUTH,
                          k_pairing_failed);
    // The record with valid fields verifies, with the package's plaintext digest.
    EXPECT_EQ(jv::VaultVerification::verify_export(path, make(good, values.object_uuid, 1)).plaintext_sha256,
              package.plaintext_sha256);
}

} // namespace

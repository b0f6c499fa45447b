// The test-side package builder: it reproduces an independent implementation's
// format 1 and legacy packages byte for byte, every wrap kind it makes opens
// through the engine, the streamed writer gives the same bytes as the
// in-memory one, and the key files it writes are owner-only.

#include "built_package_test.h"
#include "vault_file_key.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

namespace jv = jf::verification;
using jfv_test::IntakeKeyFile;
using jfv_test::sha256_hex;
using jfv_test::VaultPackage;
using jfv_test::VaultPackageSpec;
using jv::KeyType;
using namespace engine_test;

namespace {

// Decodes a base64url JSON string to bytes. A missing or non-string value reads as an empty
// string, so it yields an empty array rather than failing.
QByteArray b64url_bytes(const QJsonValue& value) {
    return QByteArray::fromBase64(value.toString().toLatin1(),
                                  QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
}

// Mirrors a fixture key file into a spec: the key, and every value that
// encryption would otherwise draw at random from its deterministic fields.
VaultPackageSpec spec_from_key_file(const QByteArray& text) {
    // Text that is not a JSON object gives an empty object here, and every field read below then
    // comes out empty.
    const QJsonObject key = QJsonDocument::fromJson(text).object();
    const QString type = key.value(QStringLiteral("key_type")).toString();
    VaultPackageSpec spec;
    if (type == QLatin1String("direct-content-key")) {
        spec.key_type = KeyType::DirectContentKey;
        spec.key = b64url_bytes(key.value(QStringLiteral("content_key")));
    } else {
        // Any type other than root or scope falls through to PublicShareKey. The expectation below
        // is what turns an unknown type into a test failure instead of a silent public-share spec.
        spec.key_type = type == QLatin1String("root-key")    ? KeyType::RootKey
                        : type == QLatin1String("scope-key") ? KeyType::ScopeKey
                                                             : KeyType::PublicShareKey;
        EXPECT_TRUE(type == QLatin1String("root-key") || type == QLatin1String("scope-key") ||
                    type == QLatin1String("public-share-key"))
            << type.toStdString();
        spec.key = b64url_bytes(key.value(QStringLiteral("key")));
    }
    // These fields fix every value encryption would otherwise draw at random. A key file without
    // this object leaves them all empty.
    const QJsonObject fixed = key.value(QStringLiteral("deterministic")).toObject();
    spec.content_key = b64url_bytes(fixed.value(QStringLiteral("content_key")));
    spec.metadata_key = b64url_bytes(fixed.value(QStringLiteral("metadata_key")));
    spec.metadata_nonce = b64url_bytes(fixed.value(QStringLiteral("metadata_nonce")));
    spec.wrap_nonce = b64url_bytes(fixed.value(QStringLiteral("wrap_nonce")));
    spec.object_uuid = fixed.value(QStringLiteral("object_uuid")).toString();
    spec.vault_uuid = fixed.value(QStringLiteral("vault_uuid")).toString();
    // Encryption always writes the standard chunk size; the key file's fixture
    // size plays no part in it.
    spec.chunk_plaintext_size = 33554432;
    return spec;
}

// Adds no members of its own; the tests run on the base fixture's work directory and helpers.
class VaultPackageBuilder : public engine_test::BuiltPackageTest {};

// ---- Outside known answers --------------------------------------------------

TEST_F(VaultPackageBuilder, ReproducesIndependentEncryptionByteForByte) {
    const QString root = jfv_test::data_path(QStringLiteral("independent"));
    const QJsonArray cases =
        QJsonDocument::fromJson(jfv_test::read_file(root + QStringLiteral("/encrypt/cases.json"))).array();
    // The independent set is expected to hold exactly six cases, so a changed fixture set fails
    // here before any case runs.
    ASSERT_EQ(cases.size(), 6);
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        const std::string id = c.value(QStringLiteral("id")).toString().toStdString();
        SCOPED_TRACE(id);
        const QByteArray key_text =
            jfv_test::read_file(root + QLatin1Char('/') + c.value(QStringLiteral("key")).toString());
        VaultPackageSpec spec = spec_from_key_file(key_text);
        // The display name comes from the case's input name before the key file text is compared,
        // so the builder's JSON is built from the same spec the package uses.
        spec.display_name = c.value(QStringLiteral("input_name")).toString();
        // The builder's key file is the fixture's, byte for byte.
        EXPECT_EQ(jfv_test::key_file_json(spec), key_text);

        const QString package_path = guard_.work_path(QString::fromStdString(id) + QStringLiteral(".jfv"));
        QString plaintext_sha256;
        // A case gives its plaintext either as a file path under "input" or, when that is absent,
        // as a "size" that the fixture fill rule generates.
        if (c.value(QStringLiteral("input")).isString()) {
            spec.plaintext = jfv_test::read_file(root + QLatin1Char('/') + c.value(QStringLiteral("input")).toString());
            const VaultPackage package = jfv_test::build(spec);
            // The packed container is compared whole with the fixture package. This checks
            // manifest, entries and framing in one comparison.
            const QByteArray packed = jfv_test::pack(package);
            EXPECT_EQ(packed,
                      jfv_test::read_file(root + QLatin1Char('/') + c.value(QStringLiteral("package")).toString()));
            jfv_test::write_package(package, package_path);
            plaintext_sha256 = package.plaintext_sha256;
        } else {
            // The fixture's input rule, streamed, never held whole.
            const auto size = static_cast<std::uint64_t>(c.value(QStringLiteral("size")).toInteger());
            const jfv_test::StreamedPackage made = jfv_test::write_streamed_package(
                spec, jfv_test::generated_plaintext(size, jfv_test::fill_fixture_plaintext), package_path);
            // The generated sizes are meant to need two chunks at the standard chunk size forced
            // in spec_from_key_file.
            EXPECT_EQ(made.chunk_count, 2u);
            plaintext_sha256 = made.plaintext_sha256;
        }
        EXPECT_EQ(plaintext_sha256, c.value(QStringLiteral("plaintext_sha256")).toString());
        // Hashing the written file covers the streamed cases too, where no in-memory package
        // exists to compare with the fixture bytes.
        EXPECT_EQ(sha256_hex(jfv_test::read_file(package_path)), c.value(QStringLiteral("package_sha256")).toString());

        // And the engine accepts it with the fixture's own key file.
        const QString key_path = guard_.work_path(QString::fromStdString(id) + QStringLiteral(".key"));
        // The engine opens the package with the fixture's own key text, not the builder's,
        // although the two were shown equal above.
        jfv_test::write_key_file(key_path, key_text);
        const jv::KeyFile key = jv::VaultVerification::load_key_file(key_path);
        const jv::PackageInfo info = jv::VaultVerification::verify_package(package_path, key, false);
        EXPECT_EQ(info.plaintext_sha256, plaintext_sha256);
        EXPECT_TRUE(info.structural_manifest_authenticated);
        // Each package is removed after its case, so the streamed cases' multi-chunk outputs do
        // not pile up in the work directory.
        QFile::remove(package_path);
    }
}

// ---- Legacy packages, from outside ------------------------------------------

// The independent set's legacy packages, rebuilt from their plaintext, their
// key files and the values their manifests state (UUIDs, nonces; the content
// key under a root or scope wrap is unwrapped): the manifest, the wrapped file
// key, the envelope with the legacy protected metadata, every chunk, the empty
// manifest tag and the container must come out the same byte for byte.
TEST_F(VaultPackageBuilder, ReproducesIndependentLegacyPackagesByteForByte) {
    const QString root = jfv_test::data_path(QStringLiteral("independent"));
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
        const QString package_path =
            root + QStringLiteral("/packages/") + QLatin1String(c.package) + QStringLiteral(".jfv");
        const QByteArray key_text =
            jfv_test::read_file(root + QStringLiteral("/keys/") + QLatin1String(c.key) + QStringLiteral(".json"));
        // The fixture parses the key text into the engine's key file type. Its type then selects
        // how the spec's key fields are filled.
        const jv::KeyFile key_file = key(key_text);
        // Loads the package with an empty second argument to read its manifest and fixed entries.
        // The stated UUIDs and nonces are copied into the spec from here.
        const jv::Loaded loaded = jv::load(package_path, QString());
        const jv::Manifest& manifest = loaded.manifest;
        // Only format 0 packages belong to this set; any other version would make the rebuilt spec
        // meaningless.
        ASSERT_EQ(manifest.format_version, 0u);

        VaultPackageSpec spec;
        spec.format_version = 0;
        spec.chunk_plaintext_size = k_cps;
        spec.plaintext = jfv_test::read_file(root + QStringLiteral("/plaintext/legacy-v0.bin"));
        spec.display_name = QStringLiteral("legacy-v0.bin");
        spec.key_type = key_file.type;
        const QJsonObject key_json = QJsonDocument::fromJson(key_text).object();
        // For a direct key the key file's content key is the file key itself, so no wrap nonce is
        // set. For root and scope, the content key is unwrapped from the package and the
        // manifest's wrap nonce reused, so that wrapping again reproduces the same ciphertext and
        // tag.
        if (key_file.type == KeyType::DirectContentKey) {
            spec.key = b64url_bytes(key_json.value(QStringLiteral("content_key")));
        } else {
            spec.key = b64url_bytes(key_json.value(QStringLiteral("key")));
            spec.content_key = jv::resolve_file_key(manifest, loaded.fixed, key_file);
            spec.wrap_nonce = b64url_bytes(manifest.file_key_wrap.nonce);
        }
        spec.object_uuid = manifest.object_uuid;
        spec.vault_uuid = manifest.metadata.vault_uuid;
        spec.metadata_nonce = b64url_bytes(manifest.metadata.nonce);
        VaultPackage package = jfv_test::build(spec);
        // The commitment case swaps in literal protected metadata carrying only the format and
        // schema versions and the object UUID. This overrides the template the builder would
        // otherwise write.
        if (c.commitment) {
            jfv_test::set_protected_metadata(package, QByteArray(R"({"format_version":0,"metadata_schema_version":1,)"
                                                                 R"("object_uuid":")") +
                                                          spec.object_uuid.toLatin1() + "\"}");
        }
        // Passes only if every entry and the container layout match the fixture file exactly.
        EXPECT_EQ(jfv_test::pack(package), jfv_test::read_file(package_path));
    }
}

TEST_F(VaultPackageBuilder, StreamedLegacyPackagesAreTheInMemoryOnes) {
    // Sizes 0 and 3000 cover an empty legacy package and one with several k_cps chunks built from
    // the same root-key spec.
    for (const qsizetype size : {qsizetype{0}, qsizetype{3000}}) {
        SCOPED_TRACE(size);
        const VaultPackageSpec spec = legacy_spec(KeyType::RootKey, size);
        const VaultPackage package = jfv_test::build(spec);
        // Legacy packages carry an empty manifest tag entry, and their protected metadata follows
        // the legacy template built from name, UUID and digest.
        EXPECT_TRUE(package.entry(QStringLiteral("manifest/tag.bin")).isEmpty());
        EXPECT_EQ(package.protected_metadata, jfv_test::legacy_protected_metadata_text(
                                                  spec.display_name, spec.object_uuid, package.plaintext_sha256));
        const QString input = guard_.work_path(QStringLiteral("plain.bin"));
        jfv_test::write_file(input, spec.plaintext);
        const QString output = guard_.work_path(QStringLiteral("streamed.jfv"));
        // The streamed writer reads the same plaintext back from a file. Its output must equal the
        // in-memory package packed.
        jfv_test::write_streamed_package(spec, jfv_test::file_plaintext(input), output);
        EXPECT_EQ(jfv_test::read_file(output), jfv_test::pack(package));
        QFile::remove(input);
        QFile::remove(output);
    }
}

// ---- Every wrap kind opens --------------------------------------------------

struct KindCase {
    const char* name;
    KeyType type;
    IntakeKeyFile intake_file;
    std::uint64_t chunk_size;
    qsizetype plaintext_size;
    // Runs after the other fields are set, so it can override them, such as the metadata key or
    // its source.
    std::function<void(VaultPackageSpec&)> adjust;
    std::uint64_t chunks;
};

TEST_F(VaultPackageBuilder, EveryWrapKindAndMetadataSourceOpens) {
    // Chunk counts follow from size over chunk size, rounded up, with at least one chunk. For
    // example, 2500 bytes at 1024 gives 1024 + 1024 + 452, three chunks. 1025 gives two, 2048
    // gives exactly two full chunks, and 0 still gives one chunk.
    const KindCase cases[] = {
        {"direct, three chunks", KeyType::DirectContentKey, IntakeKeyFile::Seed, 1024, 2500, k_as_is, 3},
        {"direct, empty, standard chunks", KeyType::DirectContentKey, IntakeKeyFile::Seed, 33554432, 0, k_as_is, 1},
        {"direct, derived metadata key, no deterministic fields", KeyType::DirectContentKey, IntakeKeyFile::Seed, 1024,
         1024, [](VaultPackageSpec& s) { s.deterministic_key_fields = false; }, 1},
        {"direct, deterministic metadata key", KeyType::DirectContentKey, IntakeKeyFile::Seed, 1024, 1025,
         [](VaultPackageSpec& s) { s.metadata_key = QByteArray(32, '\x21'); }, 2},
        {"root, two full chunks", KeyType::RootKey, IntakeKeyFile::Seed, 1024, 2048, k_as_is, 2},
        {"root, deterministic metadata key", KeyType::RootKey, IntakeKeyFile::Seed, 1024, 10,
         [](VaultPackageSpec& s) { s.metadata_key = QByteArray(32, '\x22'); }, 1},
        {"scope, standard chunks", KeyType::ScopeKey, IntakeKeyFile::Seed, 33554432, 1500, k_as_is, 1},
        {"public share, one byte", KeyType::PublicShareKey, IntakeKeyFile::Seed, 1024, 1, k_as_is, 1},
        {"intake, seed and public key, version 2", KeyType::VaultIntakeKey, IntakeKeyFile::SeedAndPublic, 1024, 2500,
         [](VaultPackageSpec& s) { s.recipient_key_version = 2; }, 3},
        {"intake, seed only", KeyType::VaultIntakeKey, IntakeKeyFile::Seed, 1024, 0, k_as_is, 1},
        {"intake, 2400-byte private key", KeyType::VaultIntakeKey, IntakeKeyFile::Private, 33554432, 3000, k_as_is, 1},
        {"intake, private and public key, large version", KeyType::VaultIntakeKey, IntakeKeyFile::PrivateAndPublic,
         1024, 1100, [](VaultPackageSpec& s) { s.recipient_key_version = 9007199254740991ULL; }, 2},
        // An Intake key file carries 32 zero bytes as its key, and that is what
        // a "root-or-scope-key" metadata key is derived from.
        {"intake file key, root-or-scope metadata key", KeyType::VaultIntakeKey, IntakeKeyFile::Seed, 1024, 700,
         [](VaultPackageSpec& s) {
             s.metadata_key_source = QStringLiteral("root-or-scope-key");
             s.deterministic_key_fields = false;
         },
         1},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec;
        spec.key_type = c.type;
        spec.intake_key_file = c.intake_file;
        spec.chunk_plaintext_size = c.chunk_size;
        spec.plaintext = pattern(c.plaintext_size);
        c.adjust(spec);
        const VaultPackage package = jfv_test::build(spec);
        EXPECT_EQ(package.chunk_count(), static_cast<int>(c.chunks));
        EXPECT_EQ(package.key_file, jfv_test::key_file_json(spec));
        const Written written = write(package, package.key_file);

        const jv::Loaded loaded = jv::load(written.package, QString());
        // The stored manifest entry must be byte-equal to the canonical text of the parsed
        // manifest, so the builder writes canonical JSON.
        EXPECT_EQ(loaded.fixed.value(QStringLiteral("jfv.json")), jv::canonical_text(loaded.manifest));
        // Resolving the file key through the engine with the written key file must give the key
        // the builder encrypted with. This holds for every wrap kind, Intake included.
        EXPECT_EQ(jv::resolve_file_key(loaded.manifest, loaded.fixed, written.key), package.file_key);

        const jv::PackageInfo info = jv::VaultVerification::verify_package(written.package, written.key, false);
        EXPECT_EQ(info.plaintext_sha256, sha256_hex(spec.plaintext));
        EXPECT_EQ(info.chunk_count, c.chunks);
        EXPECT_EQ(info.total_plaintext_size, static_cast<std::uint64_t>(c.plaintext_size));
        // Each chunk adds a 16-byte tag to the ciphertext. For example, 2500 plaintext bytes in
        // three chunks give 2500 + 48 = 2548.
        EXPECT_EQ(info.total_ciphertext_size, static_cast<std::uint64_t>(c.plaintext_size) + 16 * c.chunks);
        EXPECT_EQ(info.object_uuid, spec.object_uuid);
        EXPECT_EQ(info.vault_uuid, spec.vault_uuid);
        EXPECT_TRUE(info.structural_manifest_authenticated);
    }
}

TEST_F(VaultPackageBuilder, WrappedEntriesHaveTheirWrittenSizes) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::RootKey;
    const VaultPackage root = jfv_test::build(spec);
    // A root wrap stores a 32-byte ciphertext and a 16-byte tag, and its manifest nonce is a
    // 32-character string.
    EXPECT_EQ(root.entry(QStringLiteral("wrapped-file-key/ciphertext.bin")).size(), 32);
    EXPECT_EQ(root.entry(QStringLiteral("wrapped-file-key/tag.bin")).size(), 16);
    EXPECT_EQ(root.manifest.value(QStringLiteral("file_key_wrap"))
                  .toObject()
                  .value(QStringLiteral("nonce"))
                  .toString()
                  .size(),
              32);

    spec.key_type = KeyType::VaultIntakeKey;
    const VaultPackage intake = jfv_test::build(spec);
    // The Intake wrap's entry and manifest field sizes are checked as these fixed numbers.
    EXPECT_EQ(intake.entry(QStringLiteral("wrapped-file-key/ciphertext.bin")).size(), 1144);
    EXPECT_EQ(intake.entry(QStringLiteral("wrapped-file-key/tag.bin")).size(), 16);
    EXPECT_EQ(intake.manifest.value(QStringLiteral("metadata"))
                  .toObject()
                  .value(QStringLiteral("wrapped_key"))
                  .toString()
                  .size(),
              1547);

    spec.key_type = KeyType::DirectContentKey;
    const VaultPackage direct = jfv_test::build(spec);
    // A direct-key package wraps nothing, so both wrapped-key entries are empty.
    EXPECT_TRUE(direct.entry(QStringLiteral("wrapped-file-key/ciphertext.bin")).isEmpty());
    EXPECT_TRUE(direct.entry(QStringLiteral("wrapped-file-key/tag.bin")).isEmpty());
}

// ---- Reproducibility and the streamed writer ----------------------------------

TEST_F(VaultPackageBuilder, StreamedWriterWritesTheInMemoryBytes) {
    // One key type of each wrap family, each at sizes 0, 3072 and 5000.
    for (const KeyType type : {KeyType::DirectContentKey, KeyType::ScopeKey, KeyType::VaultIntakeKey}) {
        SCOPED_TRACE(static_cast<int>(type));
        VaultPackageSpec spec;
        spec.key_type = type;
        // A pinned seal makes a Vault Intake package reproducible too.
        spec.intake_seal_seed = QByteArray(32, '\x99');
        for (const qsizetype size : {qsizetype{0}, qsizetype{3072}, qsizetype{5000}}) {
            spec.plaintext = pattern(size);
            const QByteArray expected = jfv_test::pack(jfv_test::build(spec));
            // Building the same spec twice must give the same bytes, which is what makes the
            // expected container stable to compare with.
            EXPECT_EQ(jfv_test::pack(jfv_test::build(spec)), expected);

            const QString input = guard_.work_path(QStringLiteral("plain.bin"));
            jfv_test::write_file(input, spec.plaintext);
            const QString output = guard_.work_path(QStringLiteral("streamed.jfv"));
            const jfv_test::StreamedPackage made =
                jfv_test::write_streamed_package(spec, jfv_test::file_plaintext(input), output);
            EXPECT_EQ(jfv_test::read_file(output), expected);
            EXPECT_EQ(made.plaintext_sha256, sha256_hex(spec.plaintext));
            EXPECT_EQ(made.key_file, jfv_test::key_file_json(spec));
            struct stat status {};
            ASSERT_EQ(::stat(QFile::encodeName(output).constData(), &status), 0);
            // The streamed writer creates its package owner-only, 0600.
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
    }
}

TEST_F(VaultPackageBuilder, FreshIntakeSealsDifferAndBothOpen) {
    VaultPackageSpec spec;
    spec.key_type = KeyType::VaultIntakeKey;
    spec.plaintext = pattern(100);
    const VaultPackage first = jfv_test::build(spec);
    const VaultPackage second = jfv_test::build(spec);
    // Without a pinned seal seed, two builds of one spec seal the file key differently. Each
    // result must still verify with its own key file.
    EXPECT_NE(first.entry(QStringLiteral("wrapped-file-key/ciphertext.bin")),
              second.entry(QStringLiteral("wrapped-file-key/ciphertext.bin")));
    for (const VaultPackage* package : {&first, &second}) {
        const Written written = write(*package, package->key_file);
        EXPECT_EQ(jv::VaultVerification::verify_package(written.package, written.key, false).plaintext_sha256,
                  sha256_hex(spec.plaintext));
    }
}

TEST_F(VaultPackageBuilder, StreamedWriterRemovesItsOutputWhenTheSourceFails) {
    VaultPackageSpec spec;
    int reads = 0;
    jfv_test::PlaintextSource source;
    // A 4096-byte source makes four chunks in each pass of the streamed writer.
    source.size = 4096;
    // The first pass reads all four chunks; the second fails on its third.
    source.read = [&reads](std::uint64_t, char* data, std::size_t length) {
        std::fill(data, data + length, 'x');
        // The count reaches 7 on the third read of the second pass (4 + 3), and that read reports
        // failure.
        return ++reads != 7;
    };
    const QString output = guard_.work_path(QStringLiteral("broken.jfv"));
    // The writer must throw and leave no partial package at the output path.
    EXPECT_THROW(jfv_test::write_streamed_package(spec, source, output), std::exception);
    EXPECT_FALSE(QFile::exists(output));
}

TEST_F(VaultPackageBuilder, KeyFilesAreOwnerOnlyWhateverTheUmask) {
    const QString path = guard_.work_path(QStringLiteral("k.json"));
    jfv_test::write_file(path, "old", 0644);
    // With the umask cleared, the 0600 below can only come from the key writer itself. It replaces
    // a file that was created 0644.
    const mode_t previous = ::umask(0);
    jfv_test::write_key_file(path, jfv_test::key_file_json(VaultPackageSpec{}));
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(jv::VaultVerification::load_key_file(path).type, KeyType::DirectContentKey);

    // Never written through a link.
    const QString link = guard_.work_path(QStringLiteral("link.json"));
    ASSERT_EQ(::symlink(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()), 0);
    // Writing through a symbolic link throws. The file it points to keeps the key text written
    // before.
    EXPECT_THROW(jfv_test::write_key_file(link, "{}"), std::runtime_error);
    EXPECT_EQ(jfv_test::read_file(path), jfv_test::key_file_json(VaultPackageSpec{}));
}

} // namespace

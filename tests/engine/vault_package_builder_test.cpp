// The test-side package builder: it reproduces an independent implementation's
// encryption byte for byte, every wrap kind it makes opens through the engine,
// the streamed writer gives the same bytes as the in-memory one, and each
// damage hook reaches the engine check it aims at.

#include "engine_test_support.h"
#include "temp_dir.h"
#include "vault_file_key.h"
#include "vault_internal.h"
#include "vault_package_builder.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

namespace jv = jf::verification;
using jfv_test::IntakeKeyFile;
using jfv_test::Retag;
using jfv_test::VaultPackage;
using jfv_test::VaultPackageSpec;
using jv::ErrorCategory;
using jv::KeyType;

namespace {

constexpr ErrorCategory AUTH = ErrorCategory::AuthenticationFailed;
constexpr ErrorCategory PSI = ErrorCategory::PackageStructureInvalid;
constexpr ErrorCategory UNSUPPORTED = ErrorCategory::UnsupportedFormat;
const char* const k_auth_failed = "Authentication failed.";

QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray b64url_bytes(const QJsonValue& value) {
    return QByteArray::fromBase64(value.toString().toLatin1(),
                                  QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
}

// A plaintext that differs at every offset, so moved or swapped chunks show.
QByteArray pattern(qsizetype size, int seed = 0) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 29 + seed * 13 + i / 251) & 0xff);
    }
    return bytes;
}

// Mirrors a fixture key file into a spec: the key, and every value that
// encryption would otherwise draw at random from its deterministic fields.
VaultPackageSpec spec_from_key_file(const QByteArray& text) {
    const QJsonObject key = QJsonDocument::fromJson(text).object();
    const QString type = key.value(QStringLiteral("key_type")).toString();
    VaultPackageSpec spec;
    if (type == QLatin1String("direct-content-key")) {
        spec.key_type = KeyType::DirectContentKey;
        spec.key = b64url_bytes(key.value(QStringLiteral("content_key")));
    } else {
        spec.key_type = type == QLatin1String("root-key")    ? KeyType::RootKey
                        : type == QLatin1String("scope-key") ? KeyType::ScopeKey
                                                             : KeyType::PublicShareKey;
        EXPECT_TRUE(type == QLatin1String("root-key") || type == QLatin1String("scope-key") ||
                    type == QLatin1String("public-share-key"))
            << type.toStdString();
        spec.key = b64url_bytes(key.value(QStringLiteral("key")));
    }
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

class VaultPackageBuilder : public ::testing::Test {
protected:
    jfv_test::TempDirGuard guard_;

    // Writes the package and its key file, loads the key through the engine.
    struct Written {
        QString package;
        jv::KeyFile key;
    };
    Written write(const VaultPackage& package, const QByteArray& key_file, const QString& name = QStringLiteral("p")) {
        const QString package_path = guard_.work_path(name + QStringLiteral(".jfv"));
        const QString key_path = guard_.work_path(name + QStringLiteral(".key"));
        jfv_test::write_package(package, package_path);
        jfv_test::write_key_file(key_path, key_file);
        return {package_path, jv::VaultVerification::load_key_file(key_path)};
    }
};

// ---- Outside known answers --------------------------------------------------

TEST_F(VaultPackageBuilder, ReproducesIndependentEncryptionByteForByte) {
    const QString root = jfv_test::data_path(QStringLiteral("independent"));
    const QJsonArray cases =
        QJsonDocument::fromJson(jfv_test::read_file(root + QStringLiteral("/encrypt/cases.json"))).array();
    ASSERT_EQ(cases.size(), 6);
    for (const QJsonValue& value : cases) {
        const QJsonObject c = value.toObject();
        const std::string id = c.value(QStringLiteral("id")).toString().toStdString();
        SCOPED_TRACE(id);
        const QByteArray key_text =
            jfv_test::read_file(root + QLatin1Char('/') + c.value(QStringLiteral("key")).toString());
        VaultPackageSpec spec = spec_from_key_file(key_text);
        spec.display_name = c.value(QStringLiteral("input_name")).toString();
        // The builder's key file is the fixture's, byte for byte.
        EXPECT_EQ(jfv_test::key_file_json(spec), key_text);

        const QString package_path = guard_.work_path(QString::fromStdString(id) + QStringLiteral(".jfv"));
        QString plaintext_sha256;
        if (c.value(QStringLiteral("input")).isString()) {
            spec.plaintext = jfv_test::read_file(root + QLatin1Char('/') + c.value(QStringLiteral("input")).toString());
            const VaultPackage package = jfv_test::build(spec);
            const QByteArray packed = jfv_test::pack(package);
            EXPECT_EQ(packed,
                      jfv_test::read_file(root + QLatin1Char('/') + c.value(QStringLiteral("package")).toString()));
            jfv_test::write_package(package, package_path);
            plaintext_sha256 = package.plaintext_sha256;
        } else {
            // "byte i is (i * 131 + 7) mod 256": streamed, never held whole.
            const auto size = static_cast<std::uint64_t>(c.value(QStringLiteral("size")).toInteger());
            const jfv_test::StreamedPackage made = jfv_test::write_streamed_package(
                spec,
                jfv_test::generated_plaintext(size,
                                              [](std::uint64_t offset, char* data, std::size_t length) {
                                                  for (std::size_t i = 0; i < length; ++i) {
                                                      data[i] = static_cast<char>(((offset + i) * 131 + 7) % 256);
                                                  }
                                              }),
                package_path);
            EXPECT_EQ(made.chunk_count, 2u);
            plaintext_sha256 = made.plaintext_sha256;
        }
        EXPECT_EQ(plaintext_sha256, c.value(QStringLiteral("plaintext_sha256")).toString());
        EXPECT_EQ(sha256_hex(jfv_test::read_file(package_path)), c.value(QStringLiteral("package_sha256")).toString());

        // And the engine accepts it with the fixture's own key file.
        const QString key_path = guard_.work_path(QString::fromStdString(id) + QStringLiteral(".key"));
        jfv_test::write_key_file(key_path, key_text);
        const jv::KeyFile key = jv::VaultVerification::load_key_file(key_path);
        const jv::PackageInfo info = jv::VaultVerification::verify_package(package_path, key, false);
        EXPECT_EQ(info.plaintext_sha256, plaintext_sha256);
        EXPECT_TRUE(info.structural_manifest_authenticated);
        QFile::remove(package_path);
    }
}

// ---- Every wrap kind opens --------------------------------------------------

struct KindCase {
    const char* name;
    KeyType type;
    IntakeKeyFile intake_file;
    std::uint64_t chunk_size;
    qsizetype plaintext_size;
    std::function<void(VaultPackageSpec&)> adjust;
    std::uint64_t chunks;
};

const std::function<void(VaultPackageSpec&)> k_as_is = [](VaultPackageSpec&) {};

TEST_F(VaultPackageBuilder, EveryWrapKindAndMetadataSourceOpens) {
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
        EXPECT_EQ(loaded.fixed.value(QStringLiteral("jfv.json")), jv::canonical_text(loaded.manifest));
        EXPECT_EQ(jv::resolve_file_key(loaded.manifest, loaded.fixed, written.key), package.file_key);

        const jv::PackageInfo info = jv::VaultVerification::verify_package(written.package, written.key, false);
        EXPECT_EQ(info.plaintext_sha256, sha256_hex(spec.plaintext));
        EXPECT_EQ(info.chunk_count, c.chunks);
        EXPECT_EQ(info.total_plaintext_size, static_cast<std::uint64_t>(c.plaintext_size));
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
    EXPECT_TRUE(direct.entry(QStringLiteral("wrapped-file-key/ciphertext.bin")).isEmpty());
    EXPECT_TRUE(direct.entry(QStringLiteral("wrapped-file-key/tag.bin")).isEmpty());
}

// ---- Reproducibility and the streamed writer ----------------------------------

TEST_F(VaultPackageBuilder, StreamedWriterWritesTheInMemoryBytes) {
    for (const KeyType type : {KeyType::DirectContentKey, KeyType::ScopeKey, KeyType::VaultIntakeKey}) {
        SCOPED_TRACE(static_cast<int>(type));
        VaultPackageSpec spec;
        spec.key_type = type;
        // A pinned seal makes a Vault Intake package reproducible too.
        spec.intake_seal_seed = QByteArray(32, '\x99');
        for (const qsizetype size : {qsizetype{0}, qsizetype{3072}, qsizetype{5000}}) {
            spec.plaintext = pattern(size);
            const QByteArray expected = jfv_test::pack(jfv_test::build(spec));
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
    source.size = 4096;
    // The first pass reads all four chunks; the second fails on its third.
    source.read = [&reads](std::uint64_t, char* data, std::size_t length) {
        std::fill(data, data + length, 'x');
        return ++reads != 7;
    };
    const QString output = guard_.work_path(QStringLiteral("broken.jfv"));
    EXPECT_THROW(jfv_test::write_streamed_package(spec, source, output), std::exception);
    EXPECT_FALSE(QFile::exists(output));
}

TEST_F(VaultPackageBuilder, KeyFilesAreOwnerOnlyWhateverTheUmask) {
    const QString path = guard_.work_path(QStringLiteral("k.json"));
    jfv_test::write_file(path, "old", 0644);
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
    EXPECT_THROW(jfv_test::write_key_file(link, "{}"), std::runtime_error);
    EXPECT_EQ(jfv_test::read_file(path), jfv_test::key_file_json(VaultPackageSpec{}));
}

// ---- Damage reaches its check -------------------------------------------------

struct DamageCase {
    const char* name;
    KeyType type;
    std::function<void(VaultPackage&)> damage;
    ErrorCategory category;
    const char* message; // nullptr: the package still verifies
};

TEST_F(VaultPackageBuilder, EachDamageReachesItsEngineCheck) {
    const auto tag_b64 = [](const VaultPackage& p) {
        return QString::fromLatin1(p.entry(QStringLiteral("manifest/tag.bin")).toBase64());
    };
    const DamageCase cases[] = {
        {"chunk count without chunks", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("chunk_count"), 4); }, PSI,
         "Chunk entries are incomplete."},
        {"manifest with a space", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_entry(p, QStringLiteral("jfv.json"),
                                 QByteArray(p.entry(QStringLiteral("jfv.json"))).replace(":1,", ": 1,"));
         },
         PSI, "jfv.json is not canonical."},
        {"manifest member removed", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.nonce"), QJsonValue::Undefined);
         },
         PSI, "jfv.json nested fields are invalid."},
        {"generation edited", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("metadata.generation"), 2); }, AUTH,
         k_auth_failed},
        {"generation edited and resealed", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.generation"), 2);
             jfv_test::reseal_metadata(p);
         },
         AUTH, nullptr},
        {"parent set and resealed", KeyType::RootKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.parent_object_uuid"),
                                           QStringLiteral("aaaaaaaa-bbbb-4ccc-9ddd-eeeeeeeeeeee"));
             jfv_test::reseal_metadata(p);
         },
         AUTH, nullptr},
        {"aad algorithm 3", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("metadata.aad_algorithm"), 3); },
         UNSUPPORTED, "Unsupported metadata AAD algorithm."},
        {"chunk size 2048", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("chunk_plaintext_size"), 2048); },
         UNSUPPORTED, "Unsupported package format."},
        {"plaintext total off by one, retagged", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("total_plaintext_size"), 2501, Retag::Yes);
         },
         PSI, "Chunk layout is invalid."},
        {"manifest tag byte flipped", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("manifest/tag.bin"), 31); }, AUTH, k_auth_failed},
        {"chunk byte flipped, CRC-32 recomputed", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, jfv_test::chunk_name(1), 100, '\x80'); }, AUTH, k_auth_failed},
        {"two chunks swapped", KeyType::DirectContentKey, [](VaultPackage& p) { jfv_test::swap_chunks(p, 0, 1); }, AUTH,
         k_auth_failed},
        {"chunk dropped", KeyType::DirectContentKey, [](VaultPackage& p) { jfv_test::drop_chunk(p, 1); }, PSI,
         "Chunk entries are incomplete."},
        {"chunk dropped, manifest matched and retagged", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::drop_chunk(p, 1);
             jfv_test::match_manifest_to_chunks(p, Retag::Yes);
         },
         AUTH, k_auth_failed},
        {"authentic empty chunk appended, manifest matched", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::append_chunk(p, jfv_test::encrypt_chunk(p, 3, QByteArray()));
             jfv_test::match_manifest_to_chunks(p, Retag::Yes);
         },
         PSI, "Chunk layout is invalid."},
        {"last chunk one byte short", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_entry(p, jfv_test::chunk_name(2), p.entry(jfv_test::chunk_name(2)).chopped(1));
         },
         PSI, "Chunk layout is invalid."},
        {"chunk re-encrypted under its index", KeyType::ScopeKey,
         [](VaultPackage& p) {
             jfv_test::set_entry(p, jfv_test::chunk_name(0), jfv_test::encrypt_chunk(p, 0, pattern(1024, 1)));
         },
         ErrorCategory::VectorMismatch, "Plaintext SHA-256 does not match protected metadata."},
        {"metadata ciphertext flipped", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("metadata/ciphertext.bin"), 0); }, AUTH,
         k_auth_failed},
        {"protected digest in upper case", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_protected_member(p, QStringLiteral("plaintext_sha256_hex"), p.plaintext_sha256.toUpper());
         },
         ErrorCategory::VectorMismatch, "Plaintext SHA-256 does not match protected metadata."},
        {"protected schema version removed", KeyType::RootKey,
         [](VaultPackage& p) {
             jfv_test::set_protected_member(p, QStringLiteral("metadata_schema_version"), QJsonValue::Undefined);
         },
         PSI, "Protected metadata schema version is invalid."},
        {"protected metadata a JSON array", KeyType::DirectContentKey,
         [](VaultPackage& p) { jfv_test::set_protected_metadata(p, "[]"); }, AUTH, k_auth_failed},
        {"padded tag commitment", KeyType::DirectContentKey,
         [&tag_b64](VaultPackage& p) {
             jfv_test::set_protected_member(p, QStringLiteral("manifest_auth_tag_b64"), tag_b64(p));
         },
         AUTH, nullptr},
        {"unpadded tag commitment", KeyType::DirectContentKey,
         [&tag_b64](VaultPackage& p) {
             jfv_test::set_protected_member(p, QStringLiteral("manifest_auth_tag_b64"), tag_b64(p).chopped(1));
         },
         AUTH, k_auth_failed},
        {"direct metadata with a wrapped key", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.wrapped_key"), QStringLiteral("AAAA"));
         },
         PSI, "Metadata key wrap is invalid."},
        {"root-or-scope metadata key on a direct wrap", KeyType::DirectContentKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.key_source"),
                                           QStringLiteral("root-or-scope-key"));
         },
         PSI, "Metadata key source is inconsistent."},
        {"vault-intake metadata key for a root key file", KeyType::RootKey,
         [](VaultPackage& p) {
             jfv_test::set_manifest_member(p, QStringLiteral("metadata.key_source"), QStringLiteral("vault-intake"));
         },
         AUTH, k_auth_failed},
        {"wrap version 2", KeyType::RootKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("file_key_wrap.version"), 2); },
         UNSUPPORTED, "Unsupported file-key wrap."},
        {"wrapped key tag flipped", KeyType::PublicShareKey,
         [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("wrapped-file-key/tag.bin"), 5); }, AUTH,
         k_auth_failed},
        {"wrapped key 31 bytes", KeyType::RootKey,
         [](VaultPackage& p) {
             jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/ciphertext.bin"),
                                 p.entry(QStringLiteral("wrapped-file-key/ciphertext.bin")).chopped(1));
         },
         PSI, "Wrapped file key is invalid."},
        {"intake metadata wrap algorithm 0", KeyType::VaultIntakeKey,
         [](VaultPackage& p) { jfv_test::set_manifest_member(p, QStringLiteral("metadata.wrap_algorithm"), 0); }, AUTH,
         k_auth_failed},
        {"intake wrap 1159 bytes", KeyType::VaultIntakeKey,
         [](VaultPackage& p) {
             jfv_test::set_entry(p, QStringLiteral("wrapped-file-key/tag.bin"),
                                 p.entry(QStringLiteral("wrapped-file-key/tag.bin")).chopped(1));
         },
         PSI, "Vault Intake file key wrap is invalid."},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec;
        spec.key_type = c.type;
        spec.plaintext = pattern(2500);
        VaultPackage package = jfv_test::build(spec);
        c.damage(package);
        const Written written = write(package, package.key_file);
        if (c.message == nullptr) {
            EXPECT_EQ(jv::VaultVerification::verify_package(written.package, written.key, false).plaintext_sha256,
                      package.plaintext_sha256);
        } else {
            EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(written.package, written.key, false),
                                  c.category, c.message);
        }
    }
}

// Two faults in one package: the one whose check runs first is reported.
struct CollisionCase {
    const char* name;
    KeyType type;
    std::function<void(VaultPackage&)> damage;
    bool other_key;
    ErrorCategory category;
    const char* message;
};

TEST_F(VaultPackageBuilder, OfTwoFaultsTheOneCheckedFirstIsReported) {
    using Damage = std::function<void(VaultPackage&)>;
    const auto member = [](const char* path, const QJsonValue& value) -> Damage {
        return [path, value](VaultPackage& p) { jfv_test::set_manifest_member(p, QString::fromLatin1(path), value); };
    };
    const auto both = [](Damage first, Damage second) -> Damage {
        return [first, second](VaultPackage& p) {
            first(p);
            second(p);
        };
    };
    const Damage generation_0 = member("metadata.generation", 0);
    const Damage aad_3 = member("metadata.aad_algorithm", 3);
    const Damage tag_flipped = [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("manifest/tag.bin"), 9); };
    const Damage chunk_flipped = [](VaultPackage& p) { jfv_test::flip_byte(p, jfv_test::chunk_name(0), 9); };
    const Damage short_last = [](VaultPackage& p) {
        jfv_test::set_entry(p, jfv_test::chunk_name(2), QByteArray(15, 'x'));
    };
    const Damage total_off = member("total_plaintext_size", 2501);
    const CollisionCase cases[] = {
        {"package version 2 and a foreign package id", KeyType::DirectContentKey,
         both(member("package_version", 2), member("package_id", QStringLiteral("other"))), false, PSI,
         "Package version is invalid."},
        {"chunk size 2048 and a wrong key", KeyType::RootKey, member("chunk_plaintext_size", 2048), true, UNSUPPORTED,
         "Unsupported package format."},
        {"an upper-case vault UUID and a wrong key", KeyType::RootKey,
         member("metadata.vault_uuid", QStringLiteral("11111111-2222-4333-8444-55555555555A")), true, PSI,
         "Object UUID is not canonical lowercase UUIDv4."},
        {"an inconsistent metadata key source and generation 0", KeyType::RootKey,
         both(member("metadata.key_source", QStringLiteral("direct-content-key")), generation_0), false, PSI,
         "Metadata key source is inconsistent."},
        {"intake metadata with wrap algorithm 0 and a 1159-byte wrapped key", KeyType::VaultIntakeKey,
         both(member("metadata.wrap_algorithm", 0),
              member("metadata.wrapped_key", jv::b64url(QByteArray(1159, 'k')))),
         false, AUTH, k_auth_failed},
        {"intake metadata with a 1159-byte wrapped key and generation 0", KeyType::VaultIntakeKey,
         both(member("metadata.wrapped_key", jv::b64url(QByteArray(1159, 'k'))), generation_0), false, PSI,
         "Base64url value has an invalid length."},
        {"generation 0 and aad algorithm 3", KeyType::DirectContentKey, both(generation_0, aad_3), false, PSI,
         "Metadata envelope is invalid."},
        {"aad algorithm 3 and a direct metadata key with a wrapped key", KeyType::DirectContentKey,
         both(aad_3, member("metadata.wrapped_key", QStringLiteral("AAAA"))), false, UNSUPPORTED,
         "Unsupported metadata AAD algorithm."},
        {"a root metadata key wrap with recipient version 1 and a flipped envelope", KeyType::ScopeKey,
         both(member("metadata.recipient_key_version", 1),
              [](VaultPackage& p) { jfv_test::flip_byte(p, QStringLiteral("metadata/tag.bin"), 0); }),
         false, PSI, "Metadata key wrap is invalid."},
        {"a wrong manifest_auth_tag_b64 and the plaintext total off", KeyType::DirectContentKey,
         both([](VaultPackage& p) {
             jfv_test::set_protected_member(p, QStringLiteral("manifest_auth_tag_b64"), QString(44, QLatin1Char('A')));
         }, total_off),
         false, AUTH, k_auth_failed},
        {"a flipped manifest tag and the plaintext total off", KeyType::DirectContentKey,
         both(tag_flipped, total_off), false, PSI, "Chunk layout is invalid."},
        {"a flipped manifest tag and a 15-byte last chunk", KeyType::DirectContentKey, both(tag_flipped, short_last),
         false, PSI, "Chunk size is invalid."},
        // Every size is measured before chunk 0 is decrypted.
        {"chunk 0 flipped and a 15-byte last chunk", KeyType::DirectContentKey, both(chunk_flipped, short_last), false,
         PSI, "Chunk size is invalid."},
        {"a wrong plaintext digest and chunk 0 flipped", KeyType::DirectContentKey,
         both([](VaultPackage& p) {
             jfv_test::set_protected_member(p, QStringLiteral("plaintext_sha256_hex"), QString(64, QLatin1Char('0')));
         }, chunk_flipped),
         false, AUTH, k_auth_failed},
    };
    for (const CollisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackageSpec spec;
        spec.key_type = c.type;
        spec.plaintext = pattern(2500);
        VaultPackage package = jfv_test::build(spec);
        c.damage(package);
        VaultPackageSpec key_spec = spec;
        if (c.other_key) {
            key_spec.key = QByteArray(32, '\x0d');
        }
        const Written written = write(package, jfv_test::key_file_json(key_spec));
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(written.package, written.key, false), c.category,
                              c.message);
    }
}

// The manifest tag is checked before any chunk is decrypted: with it flipped
// nothing reaches the output, while a bad chunk 1 alone fails after chunk 0
// went out.
TEST_F(VaultPackageBuilder, NoPlaintextGoesOutBeforeTheManifestTagVerified) {
    VaultPackageSpec spec;
    spec.plaintext = pattern(2500);
    const struct {
        const char* name;
        bool tag_flipped;
        QByteArray written;
    } cases[] = {
        {"chunk 1 flipped", false, spec.plaintext.left(1024)},
        {"chunk 1 and the manifest tag flipped", true, QByteArray()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VaultPackage package = jfv_test::build(spec);
        jfv_test::flip_byte(package, jfv_test::chunk_name(1), 3);
        if (c.tag_flipped) {
            jfv_test::flip_byte(package, QStringLiteral("manifest/tag.bin"), 3);
        }
        const Written written = write(package, package.key_file);
        const jv::Loaded loaded = jv::load(written.package, QString());
        const QString output_path = guard_.work_path(QStringLiteral("output.bin"));
        jv::PlaintextOutput output;
        output.descriptor =
            ::open(QFile::encodeName(output_path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(output.descriptor, 0);
        EXPECT_ENGINE_FAILURE(jv::validate_and_decrypt(loaded, written.key, &output), AUTH, k_auth_failed);
        ::close(output.descriptor);
        EXPECT_EQ(jfv_test::read_file(output_path), c.written);
    }
}

TEST_F(VaultPackageBuilder, KeysThatDoNotFitSayOnlyAuthenticationFailed) {
    VaultPackageSpec spec;
    spec.plaintext = pattern(1500);
    spec.key_type = KeyType::VaultIntakeKey;
    spec.recipient_key_version = 2;
    const VaultPackage intake = jfv_test::build(spec);

    VaultPackageSpec other_version = spec;
    other_version.recipient_key_version = 3;
    VaultPackageSpec public_only = spec;
    public_only.intake_key_file = IntakeKeyFile::PublicOnly;
    VaultPackageSpec other_pair = spec;
    other_pair.intake_seed = QByteArray(64, '\x01');
    VaultPackageSpec scope = spec;
    scope.key_type = KeyType::ScopeKey;

    for (const VaultPackageSpec* key : {&other_version, &public_only, &other_pair, &scope}) {
        const Written written = write(intake, jfv_test::key_file_json(*key));
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(written.package, written.key, false), AUTH,
                              k_auth_failed);
    }
}

TEST_F(VaultPackageBuilder, ChunkFromAnotherObjectUnderTheSameKeyFails) {
    VaultPackageSpec spec;
    spec.plaintext = pattern(2048);
    VaultPackage package = jfv_test::build(spec);
    VaultPackageSpec other = spec;
    other.object_uuid = QStringLiteral("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
    other.plaintext = pattern(2048, 7);
    jfv_test::set_entry(package, jfv_test::chunk_name(1), jfv_test::build(other).entry(jfv_test::chunk_name(1)));
    const Written written = write(package, package.key_file);
    EXPECT_ENGINE_FAILURE(jv::VaultVerification::verify_package(written.package, written.key, false), AUTH,
                          k_auth_failed);
}

} // namespace

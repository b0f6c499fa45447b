// Package encryption: round trips at the chunk boundaries for every key type,
// the exact bytes of the test-side package builder, the order in which errors
// win, inputs that arrive in small pieces (pipes, FIFOs), the output target
// judged again after staging, and what replacing an output keeps or changes.

#include "built_package_test.h"
#include "container_test_support.h"
#include "engine_test_support.h"
#include "error_category_shorthands.h"
#include "test_files.h"
#include "vault_internal.h"
#include "vault_package_builder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jv = jf::verification;
using jv::ErrorCategory;
using jv::KeyType;
using jv::VaultVerification;
using namespace jfv_test::categories;

namespace {

constexpr std::uint64_t k_chunk = 33554432;

using jfv_test::fixture_plaintext;
using jfv_test::sha256_hex;
// -1 for a missing file, which no expected mode equals.
using jfv_test::mode_of;

ino_t inode_of(const QString& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
    return status.st_ino;
}

bool exists(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

// Entry names and sizes, as the container lists them.
QList<jorvel::jfv::JfvArchiveEntry> entries_of(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    jorvel::verification::JfvArchiveReadOptions options;
    options.limits = jv::limits();
    return jorvel::verification::JfvArchiveReader::read(file, options).entries;
}

const char* type_name(KeyType type) {
    switch (type) {
    case KeyType::DirectContentKey: return "direct";
    case KeyType::RootKey: return "root";
    case KeyType::ScopeKey: return "scope";
    case KeyType::PublicShareKey: return "share";
    default: return "intake";
    }
}

// A key file of the type with nothing deterministic: every value encryption
// may draw is drawn.
jfv_test::VaultPackageSpec random_spec(KeyType type) {
    jfv_test::VaultPackageSpec spec;
    spec.key_type = type;
    spec.deterministic_key_fields = false;
    return spec;
}

class Encrypt : public ::testing::Test {
protected:
    jfv_test::TempDirGuard guard_;

    QString key_file(const jfv_test::VaultPackageSpec& spec, const QString& name = QStringLiteral("key.json")) {
        const QString path = guard_.work_path(name);
        jfv_test::write_key_file(path, jfv_test::key_file_json(spec));
        return path;
    }
    QString input(const QByteArray& bytes, const QString& name = QStringLiteral("input.bin")) {
        const QString path = guard_.work_path(name);
        jfv_test::write_file(path, bytes, 0644);
        return path;
    }
    jv::EncryptRequest request(const QString& input_path, const QString& output = QStringLiteral("out.jfv")) {
        jv::EncryptRequest r;
        r.input_path = input_path;
        r.output_path = guard_.work_path(output);
        return r;
    }
    void expect_round_trip(KeyType type, std::uint64_t size);
};

// encrypt -> verify_package -> decrypt: the layout, both digests and the
// plaintext must agree.
void Encrypt::expect_round_trip(KeyType type, std::uint64_t size) {
    SCOPED_TRACE(std::string(type_name(type)) + " " + std::to_string(size));
    const QByteArray plaintext = fixture_plaintext(size);
    const QString in = input(plaintext);
    const QString key_path = key_file(random_spec(type));
    const jv::KeyFile key = VaultVerification::load_key_file(key_path);
    const jv::EncryptRequest r = request(in);

    const jv::PackageInfo written = VaultVerification::encrypt(r, key);
    const std::uint64_t chunks = size == 0 ? 1 : (size + k_chunk - 1) / k_chunk;
    EXPECT_EQ(written.chunk_count, chunks);
    EXPECT_EQ(written.total_plaintext_size, size);
    EXPECT_EQ(written.total_ciphertext_size, size + 16 * chunks);
    EXPECT_EQ(written.plaintext_sha256, sha256_hex(plaintext));
    EXPECT_EQ(written.package_sha256, sha256_hex(jfv_test::read_file(r.output_path)));
    EXPECT_EQ(written.format_version, 1u);
    EXPECT_TRUE(written.structural_manifest_authenticated);
    EXPECT_EQ(mode_of(r.output_path), 0600);

    const QList<jorvel::jfv::JfvArchiveEntry> entries = entries_of(r.output_path);
    ASSERT_EQ(entries.size(), static_cast<qsizetype>(chunks) + 6);
    const std::uint64_t wrapped = type == KeyType::DirectContentKey ? 0 : type == KeyType::VaultIntakeKey ? 1144 : 32;
    EXPECT_EQ(entries[3].name_utf8, "wrapped-file-key/ciphertext.bin");
    EXPECT_EQ(entries[3].uncompressed_size, wrapped);
    EXPECT_EQ(entries[4].uncompressed_size, wrapped == 0 ? 0u : 16u);
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const auto& entry = entries[static_cast<qsizetype>(5 + i)];
        EXPECT_EQ(entry.name_utf8, jv::chunk_entry_name(i).toUtf8());
        EXPECT_EQ(entry.uncompressed_size, i + 1 < chunks ? k_chunk + 16 : size - i * k_chunk + 16);
    }
    EXPECT_EQ(entries.last().name_utf8, "manifest/tag.bin");
    EXPECT_EQ(entries.last().uncompressed_size, 32u);

    const jv::PackageInfo verified = VaultVerification::verify_package(r.output_path, key, false);
    EXPECT_EQ(verified.plaintext_sha256, written.plaintext_sha256);
    EXPECT_EQ(verified.package_sha256, written.package_sha256);
    const QString plain_out = guard_.work_path(QStringLiteral("plain.out"));
    VaultVerification::decrypt(r.output_path, key, plain_out, false, false);
    EXPECT_TRUE(jfv_test::read_file(plain_out) == plaintext);
    QFile::remove(plain_out);
    QFile::remove(r.output_path);
    QFile::remove(in);
}

// Empty and one-byte inputs for each key type.
TEST_F(Encrypt, RoundTripsForEveryKeyType) {
    for (const KeyType type : {KeyType::DirectContentKey, KeyType::RootKey, KeyType::ScopeKey, KeyType::PublicShareKey,
                               KeyType::VaultIntakeKey}) {
        for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}}) {
            expect_round_trip(type, size);
        }
    }
}

// Around the chunk boundary for one wrapped and one sealed type: the chunk
// loop does not depend on the key type. Slow (about 200 MiB through each
// operation), so it is left out of the sanitizer pass.
TEST_F(Encrypt, RoundTripsAtChunkBoundaries) {
    for (const KeyType type : {KeyType::RootKey, KeyType::VaultIntakeKey}) {
        for (const std::uint64_t size : {k_chunk - 1, k_chunk, k_chunk + 1}) {
            expect_round_trip(type, size);
        }
    }
}

// Tools this project did not write read the packages as intact ZIP files.
TEST_F(Encrypt, ExternalToolsAcceptPackages) {
    for (const KeyType type : {KeyType::DirectContentKey, KeyType::RootKey, KeyType::VaultIntakeKey}) {
        SCOPED_TRACE(type_name(type));
        const jv::KeyFile key = VaultVerification::load_key_file(key_file(random_spec(type)));
        const jv::EncryptRequest r = request(input(fixture_plaintext(type == KeyType::RootKey ? k_chunk + 1 : 1500)));
        VaultVerification::encrypt(r, key);
        jfv_container_test::expect_external_tools_accept(r.output_path);
        QFile::remove(r.output_path);
    }
}

// With every value fixed by the key file, encryption writes exactly the bytes
// that the test-side builder assembles from the same values: manifest,
// protected metadata (a "%1" in the name stays literal), metadata AAD with the
// parent and kind, key wrap, chunks and manifest tag. Two runs agree.
TEST_F(Encrypt, MatchesTheBuilderByteForByte) {
    struct Case {
        KeyType type;
        QByteArray plaintext;
        QString display_name;
        QString parent;
        QString kind;
    };
    const QList<Case> cases = {
        {KeyType::DirectContentKey, fixture_plaintext(1500), QStringLiteral("%1 report %2.pdf"), QString(),
         QStringLiteral("file")},
        {KeyType::DirectContentKey, QByteArray(), QStringLiteral("empty"), QString(), QStringLiteral("file")},
        {KeyType::RootKey, fixture_plaintext(1500), QStringLiteral("caf\u00e9 \"q\""),
         QStringLiteral("6a1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f"), QStringLiteral("directory")},
        {KeyType::ScopeKey, fixture_plaintext(17), QStringLiteral("s.bin"), QString(), QStringLiteral("file")},
        {KeyType::PublicShareKey, fixture_plaintext(1024), QStringLiteral("p.bin"), QString(), QStringLiteral("file")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(type_name(c.type)) + " " + c.display_name.toStdString());
        jfv_test::VaultPackageSpec spec;
        spec.key_type = c.type;
        spec.plaintext = c.plaintext;
        spec.chunk_plaintext_size = k_chunk;
        spec.display_name = c.display_name;
        spec.parent_object_uuid = c.parent;
        spec.object_kind = c.kind;
        const QByteArray expected = jfv_test::pack(jfv_test::build(spec));

        const jv::KeyFile key = VaultVerification::load_key_file(key_file(spec));
        jv::EncryptRequest r = request(input(c.plaintext));
        r.display_name = c.display_name;
        r.parent_object_uuid = c.parent;
        r.object_kind = c.kind;
        VaultVerification::encrypt(r, key);
        EXPECT_TRUE(jfv_test::read_file(r.output_path) == expected);
        r.output_path = guard_.work_path(QStringLiteral("again.jfv"));
        VaultVerification::encrypt(r, key);
        EXPECT_TRUE(jfv_test::read_file(r.output_path) == expected);
        QFile::remove(guard_.work_path(QStringLiteral("out.jfv")));
        QFile::remove(r.output_path);
    }
}

// The display name defaults to the input's last path component; the metadata
// text may be exactly 262144 bytes and not one more.
TEST_F(Encrypt, DisplayNameAndMetadataLimit) {
    jfv_test::VaultPackageSpec spec;
    spec.key_type = KeyType::RootKey;
    spec.chunk_plaintext_size = k_chunk;
    spec.plaintext = fixture_plaintext(10);
    spec.display_name = QStringLiteral("report.pdf");
    const jv::KeyFile key = VaultVerification::load_key_file(key_file(spec));
    const jv::EncryptRequest named = request(input(spec.plaintext, QStringLiteral("report.pdf")));
    VaultVerification::encrypt(named, key);
    EXPECT_TRUE(jfv_test::read_file(named.output_path) == jfv_test::pack(jfv_test::build(spec)));
    QFile::remove(named.output_path);

    const qsizetype base =
        jfv_test::protected_metadata_text(QString(), spec.object_uuid, sha256_hex(spec.plaintext)).size();
    jv::EncryptRequest r = request(guard_.work_path(QStringLiteral("report.pdf")));
    r.display_name = QString(jv::format::k_metadata_ciphertext_maximum_bytes - base, QLatin1Char('n'));
    VaultVerification::encrypt(r, key);
    EXPECT_EQ(VaultVerification::verify_package(r.output_path, key, false).total_plaintext_size, 10u);
    QFile::remove(r.output_path);

    r.display_name.append(QLatin1Char('n'));
    EXPECT_ENGINE_FAILURE(VaultVerification::encrypt(r, key), ErrorCategory::InvalidInvocation,
                          "Protected metadata exceeds the V1 limit.");
    EXPECT_FALSE(exists(r.output_path));
}

// Which error wins: export key, then output target, then input, then UUIDs;
// the key type, name and metadata size only after the whole input is staged.
TEST_F(Encrypt, ErrorOrder) {
    const QString existing = input("old", QStringLiteral("existing.jfv"));
    const QString plain = input(fixture_plaintext(100));
    const QString missing = guard_.work_path(QStringLiteral("missing.bin"));
    const QString directory = guard_.work();
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(guard_.work_path(QStringLiteral("dangling.jfv"))).constData()), 0);

    const QString export_key = guard_.work_path(QStringLiteral("export.json"));
    jfv_test::write_key_file(
        export_key, jfv_test::read_file(jfv_test::data_path(QStringLiteral("independent/keys/export-direct.json"))));
    jfv_test::VaultPackageSpec private_only;
    private_only.key_type = KeyType::VaultIntakeKey;
    private_only.intake_key_file = jfv_test::IntakeKeyFile::Private;
    const QString intake = key_file(private_only, QStringLiteral("intake.json"));
    const QString direct = key_file(random_spec(KeyType::DirectContentKey), QStringLiteral("direct.json"));

    struct Case {
        const char* name;
        QString key;
        QString input;
        QString output;
        bool overwrite;
        QString object_uuid;
        QString vault_uuid;
        QString display_name;
        ErrorCategory category;
        const char* message;
    };
    const QString bad_uuid = QStringLiteral("0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F");
    const QString nul_name = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");
    // One case a row.
    // clang-format off
    const QList<Case> cases = {
        {"export key before an existing output and a missing input", export_key, missing, existing, false, {}, {}, {},
         INVALID, "Export keys cannot be used for full-package encryption."},
        {"existing output before a missing input", direct, missing, existing, false, {}, {}, {}, IO,
         "Output exists. Use --overwrite to replace it."},
        {"dangling link output, even with overwrite", direct, missing, QStringLiteral("dangling.jfv"), true, {}, {}, {}, IO,
         "Output paths may not be symlinks."},
        {"directory output", direct, missing, directory, true, {}, {}, {}, IO, "Output path must name a regular file."},
        {"missing input", direct, missing, QStringLiteral("out.jfv"), false, {}, {}, {}, IO,
         "Could not open plaintext input."},
        {"non-canonical object UUID", direct, plain, QStringLiteral("out.jfv"), false, bad_uuid, {}, {}, PSI,
         "Object UUID is not canonical lowercase UUIDv4."},
        {"non-canonical vault UUID", direct, plain, QStringLiteral("out.jfv"), false, {}, bad_uuid, {}, PSI,
         "Object UUID is not canonical lowercase UUIDv4."},
        {"a directory as input is refused when opened, before the UUIDs", direct, directory, QStringLiteral("out.jfv"),
         false, {}, bad_uuid, {}, IO, "Could not open plaintext input."},
        {"intake key without a public key, after staging", intake, plain, QStringLiteral("out.jfv"), false, {}, {}, nul_name,
         INVALID, "Vault Intake encryption requires an ML-KEM-768 public key."},
        {"name with U+0000", direct, plain, QStringLiteral("out.jfv"), false, {}, {}, nul_name, INVALID,
         "Protected metadata name is invalid."},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const jv::KeyFile key = VaultVerification::load_key_file(c.key);
        jv::EncryptRequest r;
        r.input_path = c.input;
        r.output_path = c.output.startsWith(QLatin1Char('/')) ? c.output : guard_.work_path(c.output);
        r.overwrite = c.overwrite;
        r.object_uuid = c.object_uuid;
        r.vault_uuid = c.vault_uuid;
        r.display_name = c.display_name;
        EXPECT_ENGINE_FAILURE(VaultVerification::encrypt(r, key), c.category, c.message);
        EXPECT_FALSE(exists(guard_.work_path(QStringLiteral("out.jfv"))));
        EXPECT_TRUE(guard_.leftovers().isEmpty());
    }
    EXPECT_EQ(jfv_test::read_file(existing), "old");
}

// A pipe hands over what its writer has written so far: a short read is no
// end of input. Fed in 4000-byte writes across the chunk boundary, the package
// holds every byte in full chunks and decrypts equal.
TEST_F(Encrypt, PipeFedInSmallWrites) {
    const QByteArray plaintext = fixture_plaintext(k_chunk + 5000);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        for (qsizetype at = 0; at < plaintext.size(); at += 4000) {
            const qsizetype size = std::min<qsizetype>(4000, plaintext.size() - at);
            ASSERT_EQ(::write(fds[1], plaintext.constData() + at, static_cast<std::size_t>(size)), size);
        }
        ::close(fds[1]);
    });
    const jv::KeyFile key = VaultVerification::load_key_file(key_file(random_spec(KeyType::RootKey)));
    const jv::EncryptRequest r = request(QStringLiteral("/dev/fd/%1").arg(fds[0]));
    const jv::PackageInfo written = VaultVerification::encrypt(r, key);
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(written.chunk_count, 2u);
    EXPECT_EQ(written.total_plaintext_size, static_cast<std::uint64_t>(plaintext.size()));
    const QString plain_out = guard_.work_path(QStringLiteral("plain.out"));
    VaultVerification::decrypt(r.output_path, key, plain_out, false, false);
    EXPECT_TRUE(jfv_test::read_file(plain_out) == plaintext);
}

// Staging can take minutes, so the target is judged again before the save
// file is created. Something planted there meanwhile is refused with the
// message of the output-target order and left exactly as it was.
TEST_F(Encrypt, OutputPlantedDuringStaging) {
    const QString fifo = guard_.work_path(QStringLiteral("input.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString target = input("link target", QStringLiteral("target.txt"));
    const jv::KeyFile key = VaultVerification::load_key_file(key_file(random_spec(KeyType::DirectContentKey)));

    struct Case {
        const char* name;
        bool overwrite;
        bool plant_link;
        const char* message;
    };
    const QList<Case> cases = {
        {"file without overwrite", false, false, "Output exists. Use --overwrite to replace it."},
        {"link without overwrite", false, true, "Output paths may not be symlinks."},
        {"link with overwrite", true, true, "Output paths may not be symlinks."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jv::EncryptRequest r = request(fifo);
        r.overwrite = c.overwrite;
        const QByteArray output = QFile::encodeName(r.output_path);
        std::thread feeder([&] {
            // Opening blocks until encrypt has opened the FIFO, which it does
            // only after its first look at the target.
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "first", 5), 5);
            if (c.plant_link) {
                ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), output.constData()), 0);
            } else {
                jfv_test::write_file(r.output_path, "planted", 0644);
            }
            ASSERT_EQ(::write(fd, "second", 6), 6);
            ::close(fd);
        });
        EXPECT_ENGINE_FAILURE(VaultVerification::encrypt(r, key), ErrorCategory::IoFailed, c.message);
        feeder.join();
        if (c.plant_link) {
            char buffer[256] = {};
            ASSERT_GT(::readlink(output.constData(), buffer, sizeof buffer - 1), 0);
            EXPECT_EQ(QFile::decodeName(buffer), target);
        } else {
            EXPECT_EQ(jfv_test::read_file(r.output_path), "planted");
        }
        EXPECT_EQ(jfv_test::read_file(target), "link target");
        EXPECT_EQ(QDir(guard_.work()).entryList(QDir::Hidden | QDir::Files | QDir::System).filter(".jorvelfile").size(),
                  0);
        ASSERT_EQ(::unlink(output.constData()), 0);
    }
}

// Replacing goes through a save file: a failure after staging leaves the old
// file as it was; success gives a new owner-only file.
TEST_F(Encrypt, OverwriteKeepsTheOldFileUntilCommit) {
    const QString plain = input(fixture_plaintext(3000));
    jv::EncryptRequest r = request(plain);
    r.overwrite = true;
    jfv_test::write_file(r.output_path, "previous package", 0644);
    const ino_t before = inode_of(r.output_path);

    jfv_test::VaultPackageSpec private_only;
    private_only.key_type = KeyType::VaultIntakeKey;
    private_only.intake_key_file = jfv_test::IntakeKeyFile::Private;
    const jv::KeyFile intake = VaultVerification::load_key_file(key_file(private_only, QStringLiteral("intake.json")));
    EXPECT_ENGINE_FAILURE(VaultVerification::encrypt(r, intake), ErrorCategory::InvalidInvocation,
                          "Vault Intake encryption requires an ML-KEM-768 public key.");
    EXPECT_EQ(jfv_test::read_file(r.output_path), "previous package");
    EXPECT_EQ(mode_of(r.output_path), 0644);
    EXPECT_EQ(inode_of(r.output_path), before);

    const jv::KeyFile key = VaultVerification::load_key_file(key_file(random_spec(KeyType::ScopeKey)));
    const jv::PackageInfo written = VaultVerification::encrypt(r, key);
    EXPECT_EQ(mode_of(r.output_path), 0600);
    EXPECT_NE(inode_of(r.output_path), before);
    EXPECT_EQ(written.package_sha256, sha256_hex(jfv_test::read_file(r.output_path)));
    EXPECT_EQ(QDir(guard_.work()).entryList(QDir::Hidden | QDir::Files).size(), 4); // input, output, two keys
}

// A file that appears at the target after the last check, while the package
// is being written: without overwrite it is never replaced (the commit fails
// and the save file goes); with overwrite the package replaces it.
TEST_F(Encrypt, FileAppearingDuringTheWriteIsNotReplaced) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
        const QString target = guard_.work_path(QStringLiteral("late.jfv"));
        jorvel::jfv::JfvArchiveWriteEntry planting = jv::fixed_entry(QStringLiteral("a"), "data");
        planting.producer = [target](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) {
            jfv_test::write_file(target, "appeared", 0644);
            return sink("data", error);
        };
        const QList<jorvel::jfv::JfvArchiveWriteEntry> entries = {planting};
        if (overwrite) {
            jv::write_package(jv::OutputLocation(target), true, entries, jv::ContainerErrors::Converted);
            EXPECT_EQ(mode_of(target), 0600);
            EXPECT_NE(jfv_test::read_file(target), "appeared");
        } else {
            EXPECT_ENGINE_FAILURE(jv::write_package(jv::OutputLocation(target), false, entries,
                                                    jv::ContainerErrors::Converted),
                                  ErrorCategory::CleanupFailed, "Could not commit package output.");
            EXPECT_EQ(jfv_test::read_file(target), "appeared");
        }
        EXPECT_EQ(QDir(guard_.work()).entryList(QDir::Hidden | QDir::Files | QDir::System), QStringList{"late.jfv"});
        QFile::remove(target);
    }
}

// Writer errors: encryption lets them through as they are; capture assembly
// turns them into engine categories with the same message. Either way the
// save file is gone and nothing is published.
TEST_F(Encrypt, ContainerErrorsByCaller) {
    struct Case {
        const char* name;
        jorvel::jfv::JfvArchiveEntryProducer producer;
        jorvel::jfv::JfvArchiveErrorCategory container_category;
        ErrorCategory engine_category;
        const char* message;
    };
    const QList<Case> cases = {
        {"producer fails",
         [](const jorvel::jfv::JfvArchiveChunkSink&, QString* error) {
             *error = QStringLiteral("Could not read staged encrypted chunk.");
             return false;
         },
         jorvel::jfv::JfvArchiveErrorCategory::Io, ErrorCategory::IoFailed, "Could not read staged encrypted chunk."},
        {"producer delivers other bytes",
         [](const jorvel::jfv::JfvArchiveChunkSink& sink, QString* error) { return sink("DATA", error); },
         jorvel::jfv::JfvArchiveErrorCategory::Structural, ErrorCategory::PackageStructureInvalid,
         "Archive entry producer did not match its declared size or CRC-32."},
    };
    const QString target = guard_.work_path(QStringLiteral("out.jfv"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jorvel::jfv::JfvArchiveWriteEntry entry = jv::fixed_entry(QStringLiteral("a"), "data");
        entry.producer = c.producer;
        const QList<jorvel::jfv::JfvArchiveWriteEntry> entries = {entry};
        try {
            jv::write_package(jv::OutputLocation(target), false, entries, jv::ContainerErrors::Unconverted);
            ADD_FAILURE() << "no error";
        } catch (const jorvel::jfv::JfvArchiveError& error) {
            EXPECT_EQ(error.category(), c.container_category);
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_ENGINE_FAILURE(jv::write_package(jv::OutputLocation(target), false, entries,
                                                jv::ContainerErrors::Converted),
                              c.engine_category, c.message);
        EXPECT_EQ(QDir(guard_.work()).entryList(QDir::Hidden | QDir::Files | QDir::System), QStringList());
    }
}

// The independent implementation's Vault Intake pair: a package sealed to its
// public key opens with its private key in both forms.
TEST_F(Encrypt, IndependentIntakeKeysOpenOurPackages) {
    const auto copy_key = [&](const char* name) {
        const QString path = guard_.work_path(QString::fromLatin1(name));
        jfv_test::write_key_file(path, jfv_test::read_file(jfv_test::data_path(QStringLiteral("independent/keys/") +
                                                                               QString::fromLatin1(name))));
        return path;
    };
    const jv::KeyFile public_key = VaultVerification::load_key_file(copy_key("intake-public-only.json"));
    const QByteArray plaintext = fixture_plaintext(2500);
    const jv::EncryptRequest r = request(input(plaintext));
    const jv::PackageInfo written = VaultVerification::encrypt(r, public_key);
    for (const char* name : {"intake-seed-and-public.json", "intake-private-2400.json"}) {
        SCOPED_TRACE(name);
        const jv::KeyFile key = VaultVerification::load_key_file(copy_key(name));
        EXPECT_EQ(VaultVerification::verify_package(r.output_path, key, false).plaintext_sha256,
                  written.plaintext_sha256);
    }
    EXPECT_EQ(written.plaintext_sha256, sha256_hex(plaintext));
}

} // namespace

// Package layout and loading, and inspect: the snapshot, the entry scan, the
// manifest checks, the fixed entries and chunks, and the workspace.

#include "engine_test_support.h"
#include "error_category_shorthands.h"
#include "package_builder.h"
#include "test_files.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jv = jf::verification;
using engine_test::chunk_name;
using engine_test::k_manifest_text;
using engine_test::PackageBuilder;
using jv::ErrorCategory;

namespace {

using namespace jfv_test::categories;

// Returns a copy of the stored canonical manifest text with every occurrence of `from` replaced by
// `to`. The expectation catches a pattern that no longer occurs, because replace() would then hand
// back the valid manifest unchanged and the calling case would quietly test nothing.
QByteArray manifest_with(const char* from, const char* to) {
    QByteArray text = k_manifest_text;
    EXPECT_TRUE(text.contains(from)) << from;
    return text.replace(from, to);
}

// A manifest announcing `count` chunks (the totals are not judged here).
QByteArray manifest_with_chunks(int count) {
    // The trailing comma is part of the pattern, so the member separator survives the replacement.
    // For example, a count of 3 turns "\"chunk_count\":1," into "\"chunk_count\":3,". Only the
    // announced count changes; the chunk entries themselves come from the builder's chunk size
    // list.
    return manifest_with("\"chunk_count\":1,", QStringLiteral("\"chunk_count\":%1,").arg(count).toLatin1().constData());
}

// Entry names of the metadata and manifest tags. The layout cases move, resize or remove these
// entries.
const QString k_metadata_tag = QStringLiteral("metadata/tag.bin");
const QString k_manifest_tag = QStringLiteral("manifest/tag.bin");

// Each test gets a TempDirGuard. Packages are written under its work directory, workspaces are
// expected under tmp(), and leftovers() is checked to be empty after a load or inspect.
class Load : public ::testing::Test {
protected:
    jfv_test::TempDirGuard guard_;

    // Writes the builder's package into the work directory and returns its path. With the default
    // name, each call overwrites the same file, so a loop of cases never sees an earlier case's
    // package.
    QString write(const PackageBuilder& builder, const QString& name = QStringLiteral("package.jfv")) {
        const QString path = guard_.work_path(name);
        builder.write(path);
        return path;
    }
    // Writes raw bytes with mode 0644. This is for inputs the builder cannot produce, such as
    // non-containers, empty files and tampered or extended containers.
    QString write_bytes(const QByteArray& bytes, const QString& name = QStringLiteral("package.jfv")) {
        const QString path = guard_.work_path(name);
        jfv_test::write_file(path, bytes, 0644);
        return path;
    }
};

// inspect must report identical facts whether it is given the package itself or a symbolic link to
// it.
TEST_F(Load, InspectOfAPackageAndOfALinkToIt) {
    const PackageBuilder builder = PackageBuilder::valid();
    const QString path = write(builder);
    // Lower-case hex SHA-256 of the exact bytes written. package_sha256 must match it character
    // for character.
    const QString expected_sha =
        QString::fromLatin1(QCryptographicHash::hash(builder.bytes(), QCryptographicHash::Sha256).toHex());

    const QString link = guard_.work_path(QStringLiteral("link.jfv"));
    ASSERT_TRUE(QFile::link(path, link));
    for (const QString& target : {path, link}) {
        const jv::PackageInfo info = jv::VaultVerification::inspect(target);
        EXPECT_EQ(info.object_uuid, QStringLiteral("0f1e2d3c-4b5a-4697-a8b9-cadbecfd0e1f"));
        EXPECT_EQ(info.vault_uuid, QStringLiteral("11111111-2222-4333-8444-555555555555"));
        EXPECT_EQ(info.chunk_count, 1u);
        EXPECT_EQ(info.total_plaintext_size, 0u);
        EXPECT_EQ(info.total_ciphertext_size, 16u);
        EXPECT_EQ(info.format_version, 1u);
        // Expected false even though the manifest is format 1, while jv::info() of the same sample
        // manifest reports true. inspect's result therefore differs from info() in this flag.
        EXPECT_FALSE(info.structural_manifest_authenticated);
        EXPECT_FALSE(info.content_only);
        EXPECT_EQ(info.package_sha256, expected_sha);
        EXPECT_TRUE(info.plaintext_sha256.isEmpty());
        // Checked inside the loop, so a workspace left behind by either the direct or the linked
        // inspect fails the test.
        EXPECT_TRUE(guard_.leftovers().isEmpty());
    }
}

// The builder's third argument is the manifest tag size. The layout case "format 0 with a manifest
// tag" fails with 32, so a format 0 package here is built with an empty tag.
TEST_F(Load, InspectOfFormatZeroAndOfAWideFormatVersion) {
    const jv::PackageInfo v0 = jv::VaultVerification::inspect(
        write(PackageBuilder::valid(manifest_with("\"format_version\":1", "\"format_version\":0"), {16}, 0)));
    EXPECT_EQ(v0.format_version, 0u);
    EXPECT_FALSE(v0.structural_manifest_authenticated);

    const jv::PackageInfo wide = jv::VaultVerification::inspect(
        write(PackageBuilder::valid(manifest_with("\"format_version\":1", "\"format_version\":4294967296"))));
    // 4294967296 is 2^32. Truncated to 32 bits it would read as format 0, so this checks that
    // inspect keeps the full 64-bit value.
    EXPECT_EQ(wide.format_version, 4294967296u);
}

TEST_F(Load, WorkspaceHoldsOneOwnerOnlyFilePerChunkAndGoesAway) {
    // Chunks of several reader pieces each, and one that ends on a piece edge.
    const PackageBuilder builder = PackageBuilder::valid(manifest_with_chunks(3), {200000, 65536, 17});
    const QString path = write(builder);
    QString workspace;
    {
        // The enclosing block bounds the lifetime of Loaded. After the block ends, the workspace
        // directory must be gone, which ties its removal to the destruction of the loaded result.
        const jv::Loaded loaded = jv::load(path, QString());
        workspace = loaded.workspace->path();
        // The workspace must sit directly under the guard's temporary directory, which the test
        // environment points TMPDIR at.
        EXPECT_TRUE(workspace.startsWith(guard_.tmp() + QLatin1Char('/')));
        EXPECT_EQ(QFileInfo(workspace).permissions() & 0x0077, 0); // no group or other bits
        // Hidden entries are listed too, so a stray dot-file in the workspace would fail the
        // comparison. Each chunk file is named by its 16-digit zero-padded index, with no
        // directory part and no extension.
        const QStringList files = QDir(workspace).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(files, (QStringList{QStringLiteral("0000000000000000"), QStringLiteral("0000000000000001"),
                                      QStringLiteral("0000000000000002")}));
        ASSERT_EQ(loaded.chunks.size(), 3);
        for (int i = 0; i < 3; ++i) {
            // loaded.chunks holds the workspace file names in chunk index order. The i-th name
            // must match the i-th directory entry.
            EXPECT_EQ(QString::fromLatin1(loaded.chunks.at(i)), files.at(i));
            const QString chunk = workspace + QLatin1Char('/') + files.at(i);
            // Builder entries 0 to 4 are the fixed entries that precede the chunks, so chunk i is
            // builder entry 5 + i. Each workspace file must hold exactly that entry's bytes.
            EXPECT_EQ(jfv_test::read_file(chunk), builder.entries.at(5 + i).second);
            struct stat status {};
            ASSERT_EQ(::stat(QFile::encodeName(chunk).constData(), &status), 0);
            // Masking with 07777 also covers the setuid, setgid and sticky bits, so the mode must
            // be exactly owner read and write.
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
        // Six fixed entries are collected in memory, and nine entry names in all: 6 fixed plus 3
        // chunks. Name 7 is chunk 2 (5 + 2), which leaves name 8, the manifest tag, after the
        // chunks.
        EXPECT_EQ(loaded.fixed.size(), 6);
        EXPECT_EQ(loaded.fixed.value(QStringLiteral("jfv.json")), builder.entries.at(0).second);
        // These are the builder's default contents: 40 'm' bytes of metadata ciphertext and a
        // 32-byte manifest tag of 'h'.
        EXPECT_EQ(loaded.fixed.value(QStringLiteral("metadata/ciphertext.bin")), QByteArray(40, 'm'));
        EXPECT_EQ(loaded.fixed.value(k_manifest_tag), QByteArray(32, 'h'));
        EXPECT_EQ(loaded.entry_names.size(), 9);
        EXPECT_EQ(loaded.entry_names.at(7), chunk_name(2));
        EXPECT_EQ(loaded.manifest.chunk_count, 3u);
    }
    EXPECT_FALSE(QFileInfo::exists(workspace));
}

// load's second argument is an expected package digest. It is compared against the SHA-256 of the
// captured bytes, and an empty QString skips the comparison.
TEST_F(Load, PackageDigestPairing) {
    const PackageBuilder builder = PackageBuilder::valid();
    const QString path = write(builder);
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(builder.bytes(), QCryptographicHash::Sha256).toHex());
    // On a match, the loaded result reports the digest it was given.
    EXPECT_EQ(jv::load(path, digest).package_sha256, digest);
    // The upper-case form of the correct digest is refused, so the comparison is case-sensitive.
    EXPECT_ENGINE_FAILURE(jv::load(path, digest.toUpper()), ErrorCategory::AuthenticationFailed,
                          "Package/key pairing failed.");
    // Checked before the container is read, so a broken layout still pairs first.
    const QString garbage = write_bytes("not a container", QStringLiteral("garbage.jfv"));
    EXPECT_ENGINE_FAILURE(jv::load(garbage, digest), ErrorCategory::AuthenticationFailed,
                          "Package/key pairing failed.");
}

// Every way of failing to open a regular package file reports the same IO message: a missing file,
// an empty path, a directory, a character device and a dangling symbolic link.
TEST_F(Load, PackagesThatCannotBeOpened) {
    EXPECT_ENGINE_FAILURE(jv::load(guard_.work_path(QStringLiteral("missing.jfv")), QString()), IO,
                          "Could not open package.");
    EXPECT_ENGINE_FAILURE(jv::load(QString(), QString()), IO, "Could not open package.");
    EXPECT_ENGINE_FAILURE(jv::load(guard_.work(), QString()), IO, "Could not open package.");
    EXPECT_ENGINE_FAILURE(jv::load(QStringLiteral("/dev/null"), QString()), IO, "Could not open package.");
    const QString dangling = guard_.work_path(QStringLiteral("dangling.jfv"));
    ASSERT_TRUE(QFile::link(guard_.work_path(QStringLiteral("nowhere")), dangling));
    EXPECT_ENGINE_FAILURE(jv::load(dangling, QString()), IO, "Could not open package.");
}

// Opening a FIFO for reading can block until a writer appears. The package must be refused with
// the open error, both directly and through a link, without waiting.
TEST_F(Load, FifoFailsWithoutBlocking) {
    const QString fifo = guard_.work_path(QStringLiteral("package.fifo"));
    const QByteArray native = QFile::encodeName(fifo);
    ASSERT_EQ(::mkfifo(native.constData(), 0600), 0);
    const QString link = guard_.work_path(QStringLiteral("fifo-link.jfv"));
    ASSERT_TRUE(QFile::link(fifo, link));
    // The second callable opens the FIFO read-write, which on Linux does not block. An open()
    // stuck waiting for a writer would be released by it.
    engine_test::expect_returns_within(
        [&] {
            EXPECT_ENGINE_FAILURE(jv::VaultVerification::inspect(fifo), IO, "Could not open package.");
            EXPECT_ENGINE_FAILURE(jv::VaultVerification::inspect(link), IO, "Could not open package.");
        },
        [&] {
            const int fd = ::open(native.constData(), O_RDWR);
            if (fd >= 0) {
                ::close(fd);
            }
        });
}

// The size taken at open is the size copied: more bytes than that is growth,
// fewer is shrinkage. /proc reports 0 bytes for a file that yields text;
// sysfs reports a page for a file that yields a line.
TEST_F(Load, GrowthAndShrinkageWhileCopying) {
    const QString grows = QStringLiteral("/proc/self/status");
    struct stat status {};
    // The file is used only if it is regular, stat reports size 0, and it still yields text when
    // read. Copying more bytes than the size taken at open then counts as growth.
    if (::stat(QFile::encodeName(grows).constData(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0) {
        EXPECT_ENGINE_FAILURE(jv::load(grows, QString()), IO, "Could not capture package bytes.");
    } else {
        ADD_FAILURE() << "no /proc file to stand for a growing package";
    }

    QString shrinks;
    // Candidate sysfs attributes. These commonly report a page-sized st_size but deliver only a
    // short line when read.
    for (const char* candidate : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
                                  "/sys/power/state", "/sys/kernel/kexec_loaded"}) {
        QFile file(QString::fromLatin1(candidate));
        if (::stat(candidate, &status) == 0 && S_ISREG(status.st_mode) && file.open(QIODevice::ReadOnly)) {
            const qsizetype delivered = file.readAll().size();
            // A usable candidate delivers at least one byte but fewer than its stat size. An
            // unreadable or empty attribute proves nothing about shrinkage.
            if (delivered > 0 && delivered < status.st_size) {
                shrinks = file.fileName();
                break;
            }
        }
    }
    if (shrinks.isEmpty()) {
        // Unlike /proc, a missing sysfs candidate only skips the test, because machines differ in
        // which attributes they expose.
        GTEST_SKIP() << "no sysfs file that delivers less than its size";
    }
    EXPECT_ENGINE_FAILURE(jv::load(shrinks, QString()), IO, "Package changed or could not be captured.");
}

TEST_F(Load, WorkspaceOnlyInsideTheTemporaryDirectory) {
    const QString path = write(PackageBuilder::valid());
    const QByteArray tmpdir = QFile::encodeName(guard_.tmp());
    // A TMPDIR that names no directory fails the load; the workspace goes
    // nowhere else.
    const QString not_a_directory = write_bytes("x", QStringLiteral("plain-file"));
    // One TMPDIR that does not exist and one that names a regular file. Both must fail workspace
    // creation rather than fall back to another location.
    for (const QString& unusable : {guard_.work_path(QStringLiteral("missing")), not_a_directory}) {
        SCOPED_TRACE(unusable.toStdString());
        qputenv("TMPDIR", QFile::encodeName(unusable));
        EXPECT_ENGINE_FAILURE(jv::load(path, QString()), IO, "Could not create secure verification workspace.");
        // TMPDIR is restored after each attempt, so the next case and the guard's own checks see
        // the real temporary directory again.
        qputenv("TMPDIR", tmpdir);
    }
    // The work directory holds only the two files this test wrote. No workspace was created beside
    // the package as a fallback.
    EXPECT_EQ(QDir(guard_.work()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("package.jfv"), QStringLiteral("plain-file")}));
}

TEST_F(Load, EmptyPackageIsCopiedThenRefusedByTheReader) {
    // A zero-byte file opens and copies without error. The failure comes from the container reader
    // and is classed PSI rather than IO.
    EXPECT_ENGINE_FAILURE(jv::load(write_bytes(QByteArray()), QString()), PSI, "Archive ends unexpectedly.");
    // Pairing sees the digest of zero bytes.
    EXPECT_ENGINE_FAILURE(jv::load(write_bytes(QByteArray()),
                                   QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")),
                          PSI, "Archive ends unexpectedly.");
}

TEST_F(Load, SizeRuleComesBeforeAnyCopy) {
    // Sparse files: nothing of them is ever written to disk.
    const QString path = guard_.work_path(QStringLiteral("huge.jfv"));
    // Creates or truncates the file and sets its size with ftruncate, returning false on any
    // failure. The descriptor is closed whether or not the size could be set.
    const auto make = [&](off_t size) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const bool made = fd >= 0 && ::ftruncate(fd, size) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return made;
    };
    // One byte over the maximum must be refused by the size rule, reported as PSI, before any byte
    // is copied.
    if (!make(static_cast<off_t>(jv::format::k_package_maximum_bytes + 1))) {
        GTEST_SKIP() << "file system does not take a sparse file of this size";
    }
    EXPECT_ENGINE_FAILURE(jv::load(path, QString()), PSI, "Package exceeds the native resource limit.");
    // Exactly the maximum gets past the size rule, so the limit is inclusive. The later IO failure
    // about temporary space shows the load moved on to the snapshot step.
    ASSERT_TRUE(make(static_cast<off_t>(jv::format::k_package_maximum_bytes)));
    // Passes the size rule; no test machine has twice that free.
    EXPECT_ENGINE_FAILURE(jv::load(path, QString()), IO,
                          "Insufficient temporary space for a private ciphertext snapshot.");
    // Removes the large sparse file at once instead of leaving it for the guard's cleanup.
    QFile::remove(path);
}

// One layout case: a package and the category and message of the first failure that inspect must
// report for it.
struct LayoutCase {
    const char* name;
    PackageBuilder package;
    ErrorCategory category;
    const char* message;
};

// Ordered by stage: entry scan, fixed-entry size caps, manifest checks, fixed-entry completeness,
// then chunk checks. Mixed cases pin which stage reports first when a package has several faults.
std::vector<LayoutCase> layout_cases() {
    // valid and two build a fresh builder on every call, so one case's add, rename, move or set
    // never carries into another.
    const auto valid = [] { return PackageBuilder::valid(); };
    // A manifest announcing two chunks with two 16-byte chunk entries. The chunks sit at entry
    // positions 5 and 6 and the manifest tag at 7, which the move targets in the cases rely on.
    const auto two = [] { return PackageBuilder::valid(manifest_with_chunks(2), {16, 16}); };
    // Name of chunk 0's entry, the target of the chunk-name renaming cases.
    const QString chunk0 = chunk_name(0);
    return {
        // Entry scan.
        {"unexpected entry", valid().add(QStringLiteral("extra.bin"), "x"), PSI,
         "Package contains an unexpected entry."},
        {"chunk directory misspelt", valid().rename(chunk0, QStringLiteral("chunk/0000000000000000.bin")), PSI,
         "Package contains an unexpected entry."},
        {"letter in chunk index", valid().rename(chunk0, QStringLiteral("chunks/000000000000000a.bin")), PSI,
         "Package chunk name is invalid."},
        {"upper-case chunk extension", valid().rename(chunk0, QStringLiteral("chunks/0000000000000000.BIN")), PSI,
         "Package chunk name is invalid."},
        {"17-digit chunk index", valid().rename(chunk0, QStringLiteral("chunks/00000000000000000.bin")), PSI,
         "Package chunk name is invalid."},
        {"metadata tag after a chunk", valid().move(k_metadata_tag, 5), PSI,
         "Package entries are not in canonical order."},
        {"entry after the manifest tag", two().move(chunk_name(1), 7), PSI,
         "Package entries are not in canonical order."},
        // Fixed entries out of order among themselves are reported only after
        // the manifest checks.
        {"metadata tag before its ciphertext", valid().move(k_metadata_tag, 1), PSI,
         "Package entries are not in canonical order."},
        {"misordered and manifest not canonical",
         valid()
             .move(k_metadata_tag, 1)
             .set(QStringLiteral("jfv.json"), manifest_with("\"chunk_count\":1", "\"chunk_count\": 1")),
         PSI, "jfv.json is not canonical."},
        {"jfv.json not first", valid().move(QStringLiteral("jfv.json"), 4), PSI,
         "Package entries are not in canonical order."},
        {"invalid chunk name after the manifest tag", valid().add(QStringLiteral("chunks/x.bin"), "x"), PSI,
         "Package chunk name is invalid."},
        // Fixed-entry caps of the collecting read.
        {"jfv.json of 1048577 bytes", valid().set(QStringLiteral("jfv.json"), QByteArray(1048577, ' ')), IO,
         "Archive consumer failed."},
        {"metadata ciphertext of 262145 bytes",
         valid().set(QStringLiteral("metadata/ciphertext.bin"), QByteArray(262145, 'm')), IO,
         "Archive consumer failed."},
        {"wrapped key of 4097 bytes",
         valid().set(QStringLiteral("wrapped-file-key/ciphertext.bin"), QByteArray(4097, 'w')), IO,
         "Archive consumer failed."},
        {"metadata tag of 33 bytes", valid().set(k_metadata_tag, QByteArray(33, 't')), IO, "Archive consumer failed."},
        {"manifest tag of 33 bytes", valid().set(k_manifest_tag, QByteArray(33, 'h')), IO, "Archive consumer failed."},
        // The scan comes before the collecting read, and the caps before the
        // manifest checks.
        {"unexpected entry and oversized jfv.json",
         valid().set(QStringLiteral("jfv.json"), QByteArray(1048577, ' ')).add(QStringLiteral("extra.bin"), "x"), PSI,
         "Package contains an unexpected entry."},
        {"oversized tag and manifest not canonical",
         valid().set(k_manifest_tag, QByteArray(33, 'h')).set(QStringLiteral("jfv.json"), k_manifest_text + ' '), IO,
         "Archive consumer failed."},
        // Manifest.
        {"empty jfv.json", valid().set(QStringLiteral("jfv.json"), QByteArray()), PSI, "jfv.json is invalid."},
        {"jfv.json an array", valid().set(QStringLiteral("jfv.json"), "[]"), PSI, "jfv.json is invalid."},
        {"jfv.json missing", valid().remove(QStringLiteral("jfv.json")), PSI, "jfv.json is invalid."},
        {"chunk_count 1.5",
         valid().set(QStringLiteral("jfv.json"), manifest_with("\"chunk_count\":1,", "\"chunk_count\":1.5,")), PSI,
         "Manifest integer is invalid."},
        {"integer as a string",
         valid().set(QStringLiteral("jfv.json"), manifest_with("\"chunk_count\":1,", "\"chunk_count\":\"1\",")), PSI,
         "Manifest integer is invalid."},
        {"members reordered",
         valid().set(QStringLiteral("jfv.json"), manifest_with("\"chunk_count\":1,\"chunk_plaintext_size\":33554432",
                                                               "\"chunk_plaintext_size\":33554432,\"chunk_count\":1")),
         PSI, "jfv.json is not canonical."},
        {"trailing newline", valid().set(QStringLiteral("jfv.json"), k_manifest_text + '\n'), PSI,
         "jfv.json is not canonical."},
        {"unknown member",
         valid().set(QStringLiteral("jfv.json"), manifest_with("{\"chunk_count\"", "{\"a\":1,\"chunk_count\"")), PSI,
         "jfv.json has unknown or missing fields."},
        // Fixed-entry completeness.
        {"metadata ciphertext missing", valid().remove(QStringLiteral("metadata/ciphertext.bin")), PSI,
         "Package fixed entries are incomplete."},
        {"manifest tag missing", valid().remove(k_manifest_tag), PSI, "Package fixed entries are incomplete."},
        {"metadata tag of 15 bytes", valid().set(k_metadata_tag, QByteArray(15, 't')), PSI,
         "Package fixed entries are incomplete."},
        {"metadata tag of 17 bytes", valid().set(k_metadata_tag, QByteArray(17, 't')), PSI,
         "Package fixed entries are incomplete."},
        {"wrapped key tag of 17 bytes", valid().set(QStringLiteral("wrapped-file-key/tag.bin"), QByteArray(17, 'w')),
         PSI, "Package fixed entries are incomplete."},
        {"manifest tag of 31 bytes", valid().set(k_manifest_tag, QByteArray(31, 'h')), PSI,
         "Package fixed entries are incomplete."},
        {"format 0 with a manifest tag",
         PackageBuilder::valid(manifest_with("\"format_version\":1", "\"format_version\":0"), {16}, 32), PSI,
         "Package fixed entries are incomplete."},
        {"format 1 with an empty manifest tag", PackageBuilder::valid(k_manifest_text, {16}, 0), PSI,
         "Package fixed entries are incomplete."},
        // The manifest checks come before the fixed entries, and those before
        // the chunks.
        {"manifest not canonical and metadata tag of 15 bytes",
         valid().set(k_metadata_tag, QByteArray(15, 't')).set(QStringLiteral("jfv.json"), k_manifest_text + ' '), PSI,
         "jfv.json is not canonical."},
        {"chunk_count 1.5 and metadata ciphertext missing",
         valid()
             .remove(QStringLiteral("metadata/ciphertext.bin"))
             .set(QStringLiteral("jfv.json"), manifest_with("\"chunk_count\":1,", "\"chunk_count\":1.5,")),
         PSI, "Manifest integer is invalid."},
        {"metadata tag of 15 bytes and no chunk",
         PackageBuilder::valid(k_manifest_text, {}).set(k_metadata_tag, QByteArray(15, 't')), PSI,
         "Package fixed entries are incomplete."},
        // Chunks.
        {"chunk_count 0", PackageBuilder::valid(manifest_with_chunks(0)), PSI, "Chunk entries are incomplete."},
        {"no chunk", PackageBuilder::valid(k_manifest_text, {}), PSI, "Chunk entries are incomplete."},
        {"three chunks, count 2", PackageBuilder::valid(manifest_with_chunks(2), {16, 16, 16}), PSI,
         "Chunk entries are incomplete."},
        {"empty chunk counted", PackageBuilder::valid(k_manifest_text, {0}), PSI, "Chunk entries are incomplete."},
        {"empty chunk not last", PackageBuilder::valid(manifest_with_chunks(2), {0, 16, 16}), PSI,
         "Chunk entries are not canonical."},
        {"chunks 1, 0", two().move(chunk_name(1), 5), PSI, "Chunk entries are not canonical."},
        {"chunk gap", two().rename(chunk_name(1), chunk_name(2)), PSI, "Chunk entries are not canonical."},
        // Chunk checks come before the final order comparison.
        {"no chunk and misordered fixed entries", PackageBuilder::valid(k_manifest_text, {}).move(k_metadata_tag, 1),
         PSI, "Chunk entries are incomplete."},
        {"chunks 1, 0 and misordered fixed entries", two().move(chunk_name(1), 5).move(k_metadata_tag, 1), PSI,
         "Chunk entries are not canonical."},
    };
}

// Each layout error must surface through inspect with its exact category and message. A failing
// inspect must leave nothing behind in the temporary directory.
TEST_F(Load, LayoutErrorsInOrder) {
    for (const LayoutCase& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same package path written by the previous case.
        const QString path = write(c.package);
        EXPECT_ENGINE_FAILURE(jv::VaultVerification::inspect(path), c.category, c.message);
        EXPECT_TRUE(guard_.leftovers().isEmpty());
    }
}

TEST_F(Load, ContainerErrorsKeepTheirMessage) {
    QByteArray bytes = PackageBuilder::valid().bytes();
    // A data byte of the first entry: its CRC-32 no longer matches.
    bytes[40] = static_cast<char>(bytes[40] ^ 0x01);
    EXPECT_ENGINE_FAILURE(jv::load(write_bytes(bytes), QString()), PSI, "Archive entry CRC-32 does not match.");
    // A single byte appended to an otherwise valid container must be reported as trailing data,
    // keeping the reader's own message.
    EXPECT_ENGINE_FAILURE(jv::load(write_bytes(PackageBuilder::valid().bytes() + 'x'), QString()), PSI,
                          "Archive has trailing data.");
}

// A manifest value containing "%1" must come through load unchanged, with no argument substitution
// applied to it on the way.
TEST_F(Load, ValuesWithPercentDigitsStayLiteral) {
    const jv::Loaded loaded =
        jv::load(write(PackageBuilder::valid(manifest_with("\"object_kind\":\"file\"", "\"object_kind\":\"fi%1le\""))),
                 QString());
    EXPECT_EQ(loaded.manifest.metadata.object_kind, QStringLiteral("fi%1le"));
}

} // namespace

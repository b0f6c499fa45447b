// decrypt's plaintext output through the built executable: the output-target
// refusals and their order against the package, publication (content, mode
// 0600 whatever the umask, a new inode over a replaced file), what stays after
// a failure, and the two races against the destination while the package is
// being decrypted. Every run leaves TMPDIR empty and the output directory
// holding exactly what it should.
#include "cli_harness.h"
#include "test_files.h"
#include "vault_package_builder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Content placed in a pre-existing output file; refusal and failure rows read it back to show the
// file was neither rewritten nor truncated.
const QByteArray k_old_content = "old plaintext\n";
// Content of the file a planted link points to; it is read back after each run, so any write that
// went through the link shows up as changed bytes.
const QByteArray k_victim_content = "a link's target must never be written\n";

using jfv_test::fixture;

// Converts a Qt path to the local 8-bit encoding that the POSIX open() call in the race test
// takes.
QByteArray native(const QString& path) { return QFile::encodeName(path); }

using jfv_test::entries;
using jfv_test::lstat_of;
using jfv_test::sha256_of_file;

// The single --json line expected on stdout when decrypt fails with the given category; on failure
// stdout holds nothing else.
QByteArray error_line(const QByteArray& category) { return jfv_test::json_error("decrypt", category); }

// The independent fixture's --json result for direct-three-chunks.jfv.
const QByteArray k_three_chunks_result =
    "{\"chunk_count\":3,\"command\":\"decrypt\",\"format_version\":1,"
    "\"object_uuid\":\"e6d22d33-f03f-4d7f-8210-89b38b47d97c\",\"ok\":true,"
    "\"package_sha256\":\"b49a532d1be24b73bff75b21d3f2a7c4a5aa6ec51bd9a86516ab9bcb0affe8be\","
    "\"plaintext_sha256\":\"3758aea20a95745ab579fcc7fb1e058db29492841eef25b261a12d5fefb4aa7c\","
    "\"schema_version\":1,\"structural_manifest_authenticated\":true,\"tool_version\":\"" JFV_TOOL_VERSION "\","
    "\"total_ciphertext_size\":2648,\"total_plaintext_size\":2600}\n";

// Published files must be 0600 because the engine restricts them, not
// because the test's umask happened to be strict.
class PermissiveUmask {
public:
    // umask(0) returns the previous mask, which is kept so the destructor can restore it; while an
    // instance lives, created files get exactly the modes asked for, so a 0600 result can only
    // come from the command itself.
    PermissiveUmask() : previous_(::umask(0)) {}
    ~PermissiveUmask() { ::umask(previous_); }
    // A copy would restore the saved mask a second time, so copying is forbidden.
    PermissiveUmask(const PermissiveUmask&) = delete;
    PermissiveUmask& operator=(const PermissiveUmask&) = delete;

private:
    mode_t previous_;
};

// A work directory with the key files (copied 0600: the checkout keeps no
// modes), an output directory that only the command writes into, and a
// directory outside it for the targets of planted links.
struct Workspace {
    // Declared first because the paths below are built from it, and members are initialised in
    // declaration order.
    jfv_test::TempDirGuard guard;
    QString out = guard.work_path(QStringLiteral("out"));
    QString elsewhere = guard.work_path(QStringLiteral("elsewhere"));
    // The destination for every case except MissingDirectory, which gets another path from
    // output_for().
    QString output = out + QStringLiteral("/plain.bin");

    Workspace() {
        QDir().mkpath(out);
        QDir().mkpath(elsewhere);
        // Only the two key files are copied with mode 0600; packages are read from the fixture
        // tree where they are.
        for (const char* name : {"direct.json", "direct-wrong.json"}) {
            jfv_test::write_file(key(QString::fromLatin1(name)),
                                 jfv_test::read_file(fixture(QStringLiteral("keys/") + QString::fromLatin1(name))),
                                 0600);
        }
    }
    QString key(const QString& name) const { return guard.work_path(name); }
    // Points the child's TMPDIR at the guard's own directory, so the leftover check sees every
    // workspace the command makes.
    QStringList env() const { return {QStringLiteral("TMPDIR=") + guard.tmp()}; }
    // Both directories are wiped and remade, so each row starts with an empty output directory and
    // no victim file left by an earlier row.
    void reset_out() const {
        QDir(out).removeRecursively();
        QDir(elsewhere).removeRecursively();
        QDir().mkpath(out);
        QDir().mkpath(elsewhere);
    }
};

// What stands at the output path before the run.
enum class Target { Missing, DanglingLink, LinkToFile, Directory, ExistingFile, MissingDirectory };

// Sets up the target; returns the names the output directory holds.
QStringList plant(const Workspace& w, Target target) {
    // The same path that expect_target_untouched() checks, so a write that followed a link is seen
    // there.
    const QString victim = w.elsewhere + QStringLiteral("/victim.bin");
    switch (target) {
    case Target::Missing:
    // Nothing is planted; MissingDirectory differs only in the output path that output_for() hands
    // to the command.
    case Target::MissingDirectory: return {};
    // The link's target is never created, so any file that appears at victim means the command
    // followed the link.
    case Target::DanglingLink: EXPECT_TRUE(QFile::link(victim, w.output)); return {QStringLiteral("plain.bin")};
    case Target::LinkToFile:
        // 0644 differs from the 0600 the command gives its own files, so a mode change on the
        // target would be visible.
        jfv_test::write_file(victim, k_victim_content, 0644);
        EXPECT_TRUE(QFile::link(victim, w.output));
        return {QStringLiteral("plain.bin")};
    // Left empty so that expect_target_untouched() can require it to still have no entries.
    case Target::Directory: EXPECT_TRUE(QDir().mkpath(w.output)); return {QStringLiteral("plain.bin")};
    case Target::ExistingFile:
        jfv_test::write_file(w.output, k_old_content, 0644);
        return {QStringLiteral("plain.bin")};
    }
    // Not reached for the listed values; it gives the function a return on every path.
    return {};
}

QString output_for(const Workspace& w, Target target) {
    // The parent directory does not exist, so the command passes the target checks and fails only
    // when it tries to create its file there.
    return target == Target::MissingDirectory ? w.out + QStringLiteral("/absent/plain.bin") : w.output;
}

// The target is exactly as plant() left it.
void expect_target_untouched(const Workspace& w, Target target) {
    const QString victim = w.elsewhere + QStringLiteral("/victim.bin");
    // lstat reports a link as the link itself, never as what it points to.
    const auto status = lstat_of(w.output);
    switch (target) {
    case Target::Missing:
    case Target::MissingDirectory:
        EXPECT_FALSE(status.has_value());
        // Also shows that the command did not create the missing parent directory along the way.
        EXPECT_FALSE(lstat_of(w.out + QStringLiteral("/absent")).has_value());
        break;
    case Target::DanglingLink:
    case Target::LinkToFile:
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(S_ISLNK(status->st_mode));
        // The link must still point where plant() aimed it, so a link replaced by another link
        // still fails.
        EXPECT_EQ(QFile::symLinkTarget(w.output), victim);
        if (target == Target::DanglingLink) {
            EXPECT_FALSE(lstat_of(victim).has_value()) << "a dangling link was followed";
        } else {
            EXPECT_EQ(jfv_test::read_file(victim), k_victim_content);
            const auto target_status = lstat_of(victim);
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the file-type bits.
            EXPECT_TRUE(target_status.has_value() && (target_status->st_mode & 07777) == 0644u);
        }
        break;
    case Target::Directory:
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(S_ISDIR(status->st_mode));
        // A refused directory target must still be empty: nothing was written inside it.
        EXPECT_EQ(entries(w.output), QStringList());
        break;
    case Target::ExistingFile:
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(S_ISREG(status->st_mode));
        // Still 0644 rather than the 0600 a published file would get.
        EXPECT_EQ(status->st_mode & 07777, 0644u);
        EXPECT_EQ(jfv_test::read_file(w.output), k_old_content);
        break;
    }
}

// --overwrite and --json are added only when asked for, so the rows cover both the default and
// each flag.
QStringList decrypt_args(const QString& package, const QString& key, const QString& output, bool overwrite, bool json) {
    QStringList args = {QStringLiteral("decrypt"),  package, QStringLiteral("--key-file"), key,
                        QStringLiteral("--output"), output};
    if (overwrite) {
        args << QStringLiteral("--overwrite");
    }
    if (json) {
        args << QStringLiteral("--json");
    }
    return args;
}

// Paths relative to the fixture tree, resolved by fixture(); no-such-package.jfv gives the rows
// whose package cannot be opened.
const QString k_three_chunks = QStringLiteral("packages/direct-three-chunks.jfv");
const QString k_digest_wrong = QStringLiteral("packages/protected-digest-wrong.jfv");
const QString k_no_package = QStringLiteral("packages/no-such-package.jfv");

// Every refusal exits with status 5 and the io_failed category, whatever the package, and leaves
// the target, the output directory and TMPDIR as they were.
TEST(CliDecrypt, RefusedTargetsAreLeftAsTheyWere) {
    PermissiveUmask umask;
    Workspace w;
    const struct {
        const char* name;
        Target target;
        bool overwrite;
        QString package;
        const char* message;
        QByteArray category;
    } rows[] = {
        {"dangling link", Target::DanglingLink, false, k_three_chunks, "Output paths may not be symlinks.",
         "io_failed"},
        {"dangling link, overwrite", Target::DanglingLink, true, k_three_chunks, "Output paths may not be symlinks.",
         "io_failed"},
        {"link to a file", Target::LinkToFile, false, k_three_chunks, "Output paths may not be symlinks.", "io_failed"},
        {"link to a file, overwrite", Target::LinkToFile, true, k_three_chunks, "Output paths may not be symlinks.",
         "io_failed"},
        {"link, no package", Target::LinkToFile, true, k_no_package, "Output paths may not be symlinks.", "io_failed"},
        {"directory", Target::Directory, false, k_three_chunks, "Output path must name a regular file.", "io_failed"},
        {"directory, overwrite", Target::Directory, true, k_three_chunks, "Output path must name a regular file.",
         "io_failed"},
        {"existing file", Target::ExistingFile, false, k_three_chunks, "Output exists. Use --overwrite to replace it.",
         "io_failed"},
        // The target is refused before the package is opened ...
        {"existing file, no package", Target::ExistingFile, false, k_no_package,
         "Output exists. Use --overwrite to replace it.", "io_failed"},
        // ... which is what a free target then meets.
        {"free target, no package", Target::Missing, false, k_no_package, "Could not open package.", "io_failed"},
        {"missing directory", Target::MissingDirectory, false, k_three_chunks,
         "Could not create private plaintext output.", "io_failed"},
        {"missing directory, overwrite", Target::MissingDirectory, true, k_three_chunks,
         "Could not create plaintext output.", "io_failed"},
    };
    // Each of the 12 rows runs twice, in text mode and with --json, so the same checks run 24
    // times, each time on a freshly reset output directory.
    for (const auto& row : rows) {
        for (const bool json : {false, true}) {
            // Puts the row and the mode into any failure message, since the assertions are shared
            // by all runs.
            SCOPED_TRACE(std::string(row.name) + (json ? " --json" : ""));
            w.reset_out();
            // The returned names are what the output directory must still hold after the run.
            const QStringList before = plant(w, row.target);
            const auto run = jfv_test::run_cli(decrypt_args(fixture(row.package), w.key(QStringLiteral("direct.json")),
                                                            output_for(w, row.target), row.overwrite, json),
                                               w.env());
            EXPECT_EQ(run.status, 5);
            // Text mode writes nothing to stdout and JSON mode writes nothing to stderr; the
            // message and the category are two forms of the same error.
            EXPECT_EQ(run.out.toStdString(), json ? error_line(row.category).toStdString() : "");
            EXPECT_EQ(run.err.toStdString(), json ? "" : std::string(row.message) + "\n");
            expect_target_untouched(w, row.target);
            EXPECT_EQ(entries(w.out), before);
            // Checked inside the loop, so a workspace left behind by any single run fails that
            // row.
            EXPECT_EQ(w.guard.leftovers(), QStringList());
        }
    }
}

// Successful rows must publish the exact plaintext with mode 0600 through a new inode; failing
// rows must leave the target, its inode and the output directory unchanged.
TEST(CliDecrypt, PublishesOnlyAfterEverythingVerified) {
    PermissiveUmask umask;
    Workspace w;
    // The plaintext the three-chunk package must decrypt to, compared byte for byte.
    const QByteArray expected = jfv_test::read_file(fixture(QStringLiteral("plaintext/three-chunks.bin")));
    const struct {
        const char* name;
        Target target;
        bool overwrite;
        QString package;
        QString key;
        int status; // 0: the plaintext is published
        const char* message;
        QByteArray category;
    } rows[] = {
        {"new file", Target::Missing, false, k_three_chunks, QStringLiteral("direct.json"), 0, "", ""},
        {"new file, overwrite", Target::Missing, true, k_three_chunks, QStringLiteral("direct.json"), 0, "", ""},
        {"replaces a 0644 file", Target::ExistingFile, true, k_three_chunks, QStringLiteral("direct.json"), 0, "", ""},
        {"wrong key", Target::Missing, false, k_three_chunks, QStringLiteral("direct-wrong.json"), 4,
         "Authentication failed.", "authentication_failed"},
        {"wrong key, overwrite", Target::ExistingFile, true, k_three_chunks, QStringLiteral("direct-wrong.json"), 4,
         "Authentication failed.", "authentication_failed"},
        // The digest is compared after every chunk was written to the
        // private file or the save file.
        {"digest mismatch", Target::Missing, false, k_digest_wrong, QStringLiteral("direct.json"), 6,
         "Plaintext SHA-256 does not match protected metadata.", "vector_mismatch"},
        {"digest mismatch, overwrite, new file", Target::Missing, true, k_digest_wrong, QStringLiteral("direct.json"),
         6, "Plaintext SHA-256 does not match protected metadata.", "vector_mismatch"},
        {"digest mismatch, overwrite", Target::ExistingFile, true, k_digest_wrong, QStringLiteral("direct.json"), 6,
         "Plaintext SHA-256 does not match protected metadata.", "vector_mismatch"},
    };
    for (const auto& row : rows) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (json ? " --json" : ""));
            w.reset_out();
            const QStringList before = plant(w, row.target);
            // Taken before the run; empty for Missing, so the inode comparisons below apply only
            // when a file was there.
            const auto old = lstat_of(w.output);
            const auto run = jfv_test::run_cli(
                decrypt_args(fixture(row.package), w.key(row.key), w.output, row.overwrite, json), w.env());
            // The rows expect 4 for a wrong key, 6 for a digest mismatch and 0 for success.
            EXPECT_EQ(run.status, row.status);
            // Checked for every row, successful or not, before the branches below.
            EXPECT_EQ(w.guard.leftovers(), QStringList());
            if (row.status != 0) {
                EXPECT_EQ(run.out.toStdString(), json ? error_line(row.category).toStdString() : "");
                EXPECT_EQ(run.err.toStdString(), json ? "" : std::string(row.message) + "\n");
                expect_target_untouched(w, row.target);
                // A failed overwrite must not even swap in an identical copy: the same inode shows
                // the original was never renamed over.
                if (old) {
                    const auto now = lstat_of(w.output);
                    EXPECT_TRUE(now.has_value() && now->st_ino == old->st_ino) << "the old file was replaced";
                }
                EXPECT_EQ(entries(w.out), before);
                // Failing rows skip the success checks below.
                continue;
            }
            // Text mode prints only "decrypt: ok"; JSON mode prints the fixture's exact line,
            // digests included. In that line, 2648 is 2600 plus 16 for each of the three chunks,
            // the same relation the encrypt test computes.
            EXPECT_EQ(run.out.toStdString(), json ? k_three_chunks_result.toStdString() : "decrypt: ok\n");
            EXPECT_EQ(run.err.toStdString(), "");
            // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print the whole plaintext.
            EXPECT_TRUE(jfv_test::read_file(w.output) == expected) << "output differs from three-chunks.bin";
            const auto published = lstat_of(w.output);
            ASSERT_TRUE(published.has_value());
            EXPECT_TRUE(S_ISREG(published->st_mode));
            // 0600 although the umask is 0, so the restriction comes from the command.
            EXPECT_EQ(published->st_mode & 07777, 0600u);
            if (old) {
                // Replaced by a rename, not rewritten in place.
                EXPECT_NE(published->st_ino, old->st_ino);
            }
            // Only the published file is left: no hidden private output or save file remains
            // beside it.
            EXPECT_EQ(entries(w.out), QStringList{QStringLiteral("plain.bin")});
        }
    }
}

// ---- Races against the destination -------------------------------------------
// The command runs as a child process. When its hidden file appears in the
// output directory (or its workspace in TMPDIR, for a change during the
// load), the child is stopped with SIGSTOP, the destination is changed, and
// the child is continued: the change lands in the window under test on
// every run, and the test checks that the child was still inside it.

constexpr std::uint64_t k_large_chunk = 33554432;

// Builds one large package and its key once for the whole suite; every race test only reads them.
class CliDecryptRace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A raw pointer, because the directory must exist from SetUpTestSuite until
        // TearDownTestSuite and not for the whole program.
        directory_ = new QTemporaryDir();
        ASSERT_TRUE(directory_->isValid());
        jfv_test::VaultPackageSpec spec;
        // 33554432 bytes per chunk, so the plaintext of 4 × 33554432 + 1000 = 134218728 bytes
        // splits into four full chunks and one of 1000 bytes.
        spec.chunk_plaintext_size = k_large_chunk;
        spec.key = QByteArray(32, '\x21');
        spec.deterministic_key_fields = false;
        // Four full chunks and a short one: long enough that the child is
        // still decrypting when its hidden file is seen.
        const auto source = jfv_test::generated_plaintext(4 * k_large_chunk + 1000, [](std::uint64_t offset, char* data,
                                                                                       std::size_t length) {
            // Each byte depends only on its absolute offset, so the content is the same however
            // the generator splits the request into pieces.
            for (std::size_t i = 0; i < length; ++i) {
                const std::uint64_t at = offset + i;
                // The product wraps modulo 2^64, and the shift with the char cast keeps bits 13 to
                // 20 of it.
                data[i] = static_cast<char>((at * 2654435761ULL) >> 13);
            }
        });
        const jfv_test::StreamedPackage made = jfv_test::write_streamed_package(spec, source, package());
        // Kept so the link race can compare the published file by digest instead of holding the
        // whole plaintext in memory.
        plaintext_sha256_ = new QByteArray(made.plaintext_sha256.toLatin1());
        // Written into the suite directory next to the package; the tests pass it as --key-file.
        jfv_test::write_key_file(key(), made.key_file);
    }
    static void TearDownTestSuite() {
        // Both pointers are set back to null so nothing refers to freed objects after the suite.
        delete directory_;
        directory_ = nullptr;
        delete plaintext_sha256_;
        plaintext_sha256_ = nullptr;
    }
    // Both paths lie inside the suite's temporary directory, so they are removed with it.
    static QString package() { return directory_->filePath(QStringLiteral("large.jfv")); }
    static QString key() { return directory_->filePath(QStringLiteral("large-key.json")); }

    static QTemporaryDir* directory_;
    static QByteArray* plaintext_sha256_;
};

QTemporaryDir* CliDecryptRace::directory_ = nullptr;
QByteArray* CliDecryptRace::plaintext_sha256_ = nullptr;

// Starts the command, stops it as soon as an entry whose name starts with
// `prefix` (any, when empty) is created in `directory`, and continues it on
// destruction (or after the test changed the destination).
class StoppedDecrypt {
public:
    // watch_ is declared before child_, so the watch exists before the child is created.
    StoppedDecrypt(const QStringList& arguments, const QStringList& env, const QString& directory,
                   const QByteArray& prefix)
        : watch_(directory), child_(arguments, {.environment = env}) {
        // A child that failed to start leaves seen_ false, which the test's ASSERT on stopped()
        // reports.
        if (!child_.started()) {
            return;
        }
        // When no entry is returned, the child is not stopped and seen_ stays false.
        if (const std::optional<QString> entry = watch_.wait_for_entry(prefix, child_)) {
            // Stopped, or gone, which the caller's checks then report.
            child_.stop();
            seen_ = true;
            hidden_ = *entry;
        }
    }
    // Continued and let run to its end, so it removes its workspace before
    // the test's TMPDIR is checked.
    ~StoppedDecrypt() { child_.wait(); }
    StoppedDecrypt(const StoppedDecrypt&) = delete;
    StoppedDecrypt& operator=(const StoppedDecrypt&) = delete;

    // The hidden file was seen while the child still ran; its path.
    bool stopped() const { return seen_; }
    const QString& hidden_file() const { return hidden_; }

    // Called once the destination has been changed; the result carries the status, stdout and
    // stderr the tests check.
    jfv_test::ProcessResult finish() { return child_.finish(); }

private:
    // Must stay declared before child_ so it is initialised first.
    jfv_test::DirectoryWatch watch_;
    jfv_test::Child child_;
    bool seen_ = false;
    QString hidden_;
};

// The child is stopped after its private output exists but before it publishes; a file created at
// the destination in that window must survive, and the command must refuse rather than rename over
// it.
TEST_F(CliDecryptRace, FileCreatedAtTheDestinationIsNeverReplaced) {
    PermissiveUmask umask;
    Workspace w;
    const QByteArray planted = "created by someone else while decrypting\n";
    // Text mode without --overwrite; the stop comes when the hidden decrypt file appears in the
    // output directory.
    StoppedDecrypt run(decrypt_args(package(), key(), w.output, false, false), w.env(), w.out, ".jorvelfile-decrypt-");
    ASSERT_TRUE(run.stopped()) << "the private plaintext output never appeared";
    ASSERT_TRUE(lstat_of(run.hidden_file()).has_value());
    // If the output already exists here, the child published before it was stopped and the window
    // under test was missed.
    ASSERT_FALSE(lstat_of(w.output).has_value()) << "published before the destination could be taken";

    // O_EXCL makes this creation fail if anything is already there, so the file is new and made by
    // the test.
    const int fd = ::open(native(w.output).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The write must be complete, or the later content comparison would fail for another reason.
    ASSERT_EQ(::write(fd, planted.constData(), static_cast<std::size_t>(planted.size())), planted.size());
    ::close(fd);

    const auto result = run.finish();
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.out.toStdString(), "");
    EXPECT_EQ(result.err.toStdString(), "Could not publish plaintext without replacing an existing file.\n");
    // The planted content and its 0644 mode are unchanged, and only plain.bin is left, so the
    // hidden file was removed too.
    EXPECT_EQ(jfv_test::read_file(w.output), planted);
    const auto kept = lstat_of(w.output);
    EXPECT_TRUE(kept.has_value() && (kept->st_mode & 07777) == 0644u);
    EXPECT_EQ(entries(w.out), QStringList{QStringLiteral("plain.bin")});
    EXPECT_EQ(w.guard.leftovers(), QStringList());
}

// The destination is created while the package is still loading, before any private output exists;
// the command meets it at its existence check and reports the ordinary refusal.
TEST_F(CliDecryptRace, FileCreatedAtTheDestinationDuringTheLoadIsRefusedAsExisting) {
    PermissiveUmask umask;
    Workspace w;
    const QByteArray planted = "created by someone else while loading\n";
    // The package's private snapshot is the first thing made in TMPDIR.
    StoppedDecrypt run(decrypt_args(package(), key(), w.output, false, false), w.env(), w.guard.tmp(), "");
    ASSERT_TRUE(run.stopped()) << "the workspace never appeared";
    // An output directory still empty shows the stop came before the output stage began.
    ASSERT_EQ(entries(w.out), QStringList()) << "the private plaintext output was made before the load ended";
    // A plain write is enough here, because the stopped child cannot race it.
    jfv_test::write_file(w.output, planted, 0644);

    const auto result = run.finish();
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.out.toStdString(), "");
    // The same message as for a file that was there from the start, since the existence check
    // comes after the load.
    EXPECT_EQ(result.err.toStdString(), "Output exists. Use --overwrite to replace it.\n");
    EXPECT_EQ(jfv_test::read_file(w.output), planted);
    EXPECT_EQ(entries(w.out), QStringList{QStringLiteral("plain.bin")});
    EXPECT_EQ(w.guard.leftovers(), QStringList());
}

// With --overwrite, the old file is swapped for a link after the save file appears; the commit
// must replace the link with a regular file and leave the link's target untouched.
TEST_F(CliDecryptRace, LinkPlantedBeforeTheSaveFileCommitsIsReplacedNotFollowed) {
    PermissiveUmask umask;
    Workspace w;
    const QString victim = w.elsewhere + QStringLiteral("/victim.bin");
    jfv_test::write_file(victim, k_victim_content, 0644);
    // An existing file, so that --overwrite goes through the save file.
    jfv_test::write_file(w.output, k_old_content, 0644);

    // Stops the child when a file with the save prefix appears in the output directory.
    StoppedDecrypt run(decrypt_args(package(), key(), w.output, true, false), w.env(), w.out, ".jorvelfile-save-");
    ASSERT_TRUE(run.stopped()) << "the save file never appeared";
    ASSERT_TRUE(lstat_of(run.hidden_file()).has_value());
    // The old content still being there shows the commit had not happened yet.
    ASSERT_EQ(jfv_test::read_file(w.output), k_old_content) << "committed before the link could be planted";

    // Removed first because QFile::link does not replace an existing entry.
    ASSERT_TRUE(QFile::remove(w.output));
    ASSERT_TRUE(QFile::link(victim, w.output));

    const auto result = run.finish();
    // Prints stderr on failure so the reason is visible.
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_EQ(result.out.toStdString(), "decrypt: ok\n");
    EXPECT_EQ(result.err.toStdString(), "");
    const auto published = lstat_of(w.output);
    ASSERT_TRUE(published.has_value());
    // A link still at this path would mean the commit kept it instead of replacing it.
    EXPECT_TRUE(S_ISREG(published->st_mode)) << "the planted link is still there";
    EXPECT_EQ(published->st_mode & 07777, 0600u);
    // Compared by digest, since the plaintext is 134218728 bytes.
    EXPECT_EQ(sha256_of_file(w.output).toStdString(), plaintext_sha256_->toStdString());
    EXPECT_EQ(jfv_test::read_file(victim), k_victim_content);
    const auto target = lstat_of(victim);
    EXPECT_TRUE(target.has_value() && S_ISREG(target->st_mode) && (target->st_mode & 07777) == 0644u);
    EXPECT_EQ(entries(w.out), QStringList{QStringLiteral("plain.bin")});
    // Nothing besides the victim appeared in the directory the link pointed into.
    EXPECT_EQ(entries(w.elsewhere), QStringList{QStringLiteral("victim.bin")});
    EXPECT_EQ(w.guard.leftovers(), QStringList());
}

} // namespace

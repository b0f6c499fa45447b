// Where outputs go and when they appear, through the built executable: an
// output path with a link before ".." is written where the kernel resolves
// it; arguments that are no valid text are refused; a signal that arrives
// near the end never gives a success result together with a death by signal;
// SIGQUIT cleans up like the other signals and dumps no core; and the edges
// of the save file (a file the caller may not write, the no-replace fallback,
// a failed removal, an over-long name). System calls are held or failed at an
// exact step by a preloaded shim, so nothing depends on timing.
#include "cli_case.h"
#include "cli_harness.h"
#include "sanitizer.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Readable failures: gtest would print QString as raw UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using jfv_test::CliCase;
using jfv_test::entries;
using jfv_test::json_error;
using jfv_test::read_file;
using jfv_test::report_environment;
using jfv_test::sha256_of_file;

using jfv_test::fixture;

// Invocations refused before any work: each status and message exactly, and
// nothing made or changed in `directory`.
void expect_refused_before_any_work(std::vector<CliCase> rows, const QString& directory) {
    const QStringList before = entries(directory);
    for (CliCase& row : rows) {
        row.environment = report_environment(row.environment);
        row.files = {{directory, before}};
        jfv_test::run_case(row);
    }
}

const QString k_package = QStringLiteral("packages/direct-three-chunks.jfv");
const QByteArray k_plaintext_sha256 = "3758aea20a95745ab579fcc7fb1e058db29492841eef25b261a12d5fefb4aa7c";
const QByteArray k_results = R"({"schema_version":1,"results":[{"id":"t1","component":"cli","outcome":"pass"}]})";

// The --json result line of each command's success here. encrypt makes a
// new object, and so a new package, every run.
QByteArray json_ok(const QString& kind) {
    const QByteArray version = jfv_test::k_tool_version;
    if (kind.startsWith(QLatin1String("decrypt"))) {
        return R"({"chunk_count":3,"command":"decrypt","format_version":1,)"
               R"("object_uuid":"e6d22d33-f03f-4d7f-8210-89b38b47d97c","ok":true,)"
               R"("package_sha256":"b49a532d1be24b73bff75b21d3f2a7c4a5aa6ec51bd9a86516ab9bcb0affe8be",)"
               R"("plaintext_sha256":")" +
               k_plaintext_sha256 +
               R"(","schema_version":1,"structural_manifest_authenticated":true,"tool_version":")" + version +
               R"(","total_ciphertext_size":2648,"total_plaintext_size":2600})"
               "\n";
    }
    if (kind == QLatin1String("encrypt")) {
        return R"({"chunk_count":1,"command":"encrypt","format_version":1,"object_uuid":"[..]","ok":true,)"
               R"("package_sha256":"[..]",)"
               R"("plaintext_sha256":"abbb1e2b05768d8873d607933ac170dc8130ce3e55a0bf6ce87af4c69ac1f51c",)"
               R"("schema_version":1,"structural_manifest_authenticated":true,"tool_version":")" +
               version +
               R"(","total_ciphertext_size":37,"total_plaintext_size":21})"
               "\n";
    }
    if (kind == QLatin1String("assemble-capture")) {
        // Reassembled without a key: its manifest is not authenticated.
        return R"({"chunk_count":3,"command":"assemble-capture","format_version":1,)"
               R"("object_uuid":"e6d22d33-f03f-4d7f-8210-89b38b47d97c","ok":true,)"
               R"("package_sha256":"b49a532d1be24b73bff75b21d3f2a7c4a5aa6ec51bd9a86516ab9bcb0affe8be",)"
               R"("schema_version":1,"structural_manifest_authenticated":false,"tool_version":")" +
               version +
               R"(","total_ciphertext_size":2648,"total_plaintext_size":2600})"
               "\n";
    }
    return R"({"command":"create-report","ok":true,"overall":true,"report_schema_version":1,"schema_version":1,)"
           R"("tool_version":")" +
           version + "\"}\n";
}

// The text result line of a command's success.
QByteArray text_ok(const QString& kind) { return kind.section(QLatin1Char(' '), 0, 0).toUtf8() + ": ok\n"; }

// Inputs in work/: the package, its owner-only key, a plaintext, a results
// file and a capture cut from the package.
class OutputSafety : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = guard_.work_path(QStringLiteral("key.json"));
        jfv_test::write_file(key_, jfv_test::read_file(fixture(QStringLiteral("keys/direct.json"))));
        package_ = guard_.work_path(QStringLiteral("p.jfv"));
        jfv_test::write_file(package_, jfv_test::read_file(fixture(k_package)), 0644);
        plain_ = guard_.work_path(QStringLiteral("plain.bin"));
        jfv_test::write_file(plain_, "plaintext to encrypt\n", 0644);
        results_ = guard_.work_path(QStringLiteral("results.json"));
        jfv_test::write_file(results_, k_results, 0644);
    }

    void cut_capture() {
        chunks_ = guard_.work_path(QStringLiteral("chunks"));
        ASSERT_TRUE(QDir().mkpath(chunks_));
        capture_ = guard_.work_path(QStringLiteral("capture.json"));
        jfv_test::ChildOptions options;
        options.program = QStandardPaths::findExecutable(QStringLiteral("python3"));
        jfv_test::Child cut({QStringLiteral(JFV_SOURCE_DIR "/scripts/cut_capture.py"), package_, capture_, chunks_},
                            options);
        const jfv_test::ProcessResult result = cut.finish();
        ASSERT_EQ(result.status, 0) << result.err.toStdString();
    }

    // What each command needs besides its output: "decrypt", "decrypt
    // --overwrite", "encrypt", "assemble-capture", "create-report".
    QStringList command(const QString& kind, const QString& output) const {
        if (kind == QLatin1String("decrypt")) {
            return {QStringLiteral("decrypt"),  package_, QStringLiteral("--key-file"), key_,
                    QStringLiteral("--output"), output};
        }
        if (kind == QLatin1String("decrypt --overwrite")) {
            return command(QStringLiteral("decrypt"), output) << QStringLiteral("--overwrite");
        }
        if (kind == QLatin1String("encrypt")) {
            return {QStringLiteral("encrypt"),  plain_, QStringLiteral("--key-file"), key_,
                    QStringLiteral("--output"), output};
        }
        if (kind == QLatin1String("assemble-capture")) {
            return {QStringLiteral("assemble-capture"),
                    QStringLiteral("--manifest"),
                    capture_,
                    QStringLiteral("--chunks"),
                    chunks_,
                    QStringLiteral("--output"),
                    output};
        }
        return {QStringLiteral("create-report"), QStringLiteral("--results"), results_, QStringLiteral("--output"),
                output};
    }

    jfv_test::TempDirGuard guard_;
    QString key_;
    QString package_;
    QString plain_;
    QString results_;
    QString capture_;
    QString chunks_;
};

// With A/link -> ../B/sub, "link/../x" is B/x to the kernel; cleaned as text
// it would be A/x. Each command must check, create, publish and read back in
// B, and leave A's files of the same names untouched.
TEST_F(OutputSafety, OutputBehindALinkGoesWhereTheKernelResolvesIt) {
    cut_capture();
    const QString a = guard_.work_path(QStringLiteral("A"));
    const QString b = guard_.work_path(QStringLiteral("B"));
    struct Row {
        CliCase run;         // in A
        QStringList written; // in B, and A's own files of those names
    };
    const auto in_a = [&](const char* kind, const char* name, const QStringList& written) {
        QStringList in_b = QStringList{QStringLiteral("sub")} + written;
        in_b.sort();
        const QString output = QStringLiteral("link/../") + QString::fromLatin1(name);
        return Row{{.name = kind,
                    .arguments = command(QString::fromLatin1(kind), output),
                    .out = text_ok(QString::fromLatin1(kind)),
                    .environment = report_environment(),
                    .directory = a,
                    .files = {{b, in_b}}},
                   written};
    };
    const Row rows[] = {
        in_a("decrypt", "o.bin", {"o.bin"}),
        in_a("decrypt --overwrite", "o.bin", {"o.bin"}),
        in_a("encrypt", "x.jfv", {"x.jfv"}),
        in_a("assemble-capture", "x.jfv", {"x.jfv"}),
        in_a("create-report", "r.json", {"r.html", "r.json", "r.txt"}),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        QDir(a).removeRecursively();
        QDir(b).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(a) && QDir().mkpath(b + QStringLiteral("/sub")));
        ASSERT_EQ(::symlink("../B/sub", QFile::encodeName(a + QStringLiteral("/link")).constData()), 0);
        for (const QString& name : row.written) {
            jfv_test::write_file(a + QLatin1Char('/') + name, "A's own file\n", 0644);
        }
        jfv_test::run_case(row.run);
        for (const QString& name : row.written) {
            EXPECT_EQ(read_file(a + QLatin1Char('/') + name), QByteArray("A's own file\n")) << name.toStdString();
        }
        if (row.run.name.starts_with("decrypt")) {
            EXPECT_EQ(sha256_of_file(b + QStringLiteral("/o.bin")).toLatin1(), k_plaintext_sha256);
        }
    }
}

// An argument whose bytes are no valid text would be decoded into another
// name: it is refused before anything is touched, in both forms.
TEST_F(OutputSafety, ArgumentsThatAreNoValidTextAreRefused) {
    const QByteArray mangled = QFile::encodeName(guard_.work()) + "/o\xff.bin";
    const QString decoded = guard_.work_path(QString::fromUtf8("o\xff.bin"));
    jfv_test::write_file(decoded, "unrelated\n", 0644);
    const QStringList before = entries(guard_.work());
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json);
        // As bytes: no QString holds this argument.
        jfv_test::RawArguments arguments{{"decrypt", QFile::encodeName(package_), "--key-file", QFile::encodeName(key_),
                                          "--overwrite", "--output", mangled}};
        if (json) {
            arguments.bytes.push_back("--json");
        }
        jfv_test::Child child(arguments, {.environment = report_environment()});
        const jfv_test::ProcessResult outcome = child.finish();
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, json ? json_error("decrypt", "invalid_invocation") : QByteArray());
        EXPECT_EQ(outcome.err,
                  json ? QByteArray() : QByteArray("Arguments must be valid text in the locale's encoding (UTF-8).\n"));
        EXPECT_EQ(read_file(decoded), QByteArray("unrelated\n"));
        EXPECT_EQ(entries(guard_.work()), before);
    }
}

// A signal held at an exact step: before the output is published the run
// ends as interrupted, dies by the signal and leaves nothing; once it is
// published the run completes, reports success and exits 0.
TEST_F(OutputSafety, LateSignalsNeverGiveSuccessAndDeathTogether) {
    cut_capture();
    const QString out_directory = guard_.work_path(QStringLiteral("out"));
    struct Row {
        CliCase run;
        QStringList existing; // in out/ beforehand, each "old\n"
        QString plaintext;    // published, the plaintext's digest
    };
    // The signal is raised by the shim at `at`; the run's output is in out/.
    const auto held = [&](const char* what, const QString& kind, const char* at, int signal) {
        const bool report = kind == QLatin1String("create-report");
        const QString output = out_directory + (report                       ? QStringLiteral("/r.json")
                                                : kind.startsWith("decrypt") ? QStringLiteral("/o.bin")
                                                                             : QStringLiteral("/x.jfv"));
        const QStringList existing = kind == QLatin1String("decrypt --overwrite") ? QStringList{QStringLiteral("o.bin")}
                                                                                  : QStringList{};
        const CliCase run{.name = what,
                          .arguments = command(kind, output) << QStringLiteral("--json"),
                          .environment =
                              report_environment({QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(signal),
                                                  QStringLiteral("JFV_SHIM_SIGNAL_AT=") + QString::fromLatin1(at)}),
                          .launch = {.shim = true}};
        return Row{run, existing, report || !kind.startsWith("decrypt") ? QString() : output};
    };
    const auto interrupted = [&](const char* what, const char* kind, const char* at, int signal) {
        Row row = held(what, QString::fromLatin1(kind), at, signal);
        row.run.status = jfv_test::killed_by(signal);
        row.run.out = json_error(QByteArray(kind).split(' ').first(), "io_failed");
        row.run.files = {{out_directory, row.existing}};
        row.plaintext.clear();
        return row;
    };
    const auto published = [&](const char* what, const char* kind, const char* at, int signal) {
        const QString command_kind = QString::fromLatin1(kind);
        Row row = held(what, command_kind, at, signal);
        row.run.out = json_ok(command_kind);
        const QString output = row.run.arguments.at(row.run.arguments.indexOf(QStringLiteral("--output")) + 1);
        row.run.files = {{out_directory, command_kind == QLatin1String("create-report")
                                             ? QStringList{"r.html", "r.json", "r.txt"}
                                             : QStringList{QFileInfo(output).fileName()}}};
        return row;
    };
    const Row rows[] = {
        interrupted("decrypt, while the hidden file syncs", "decrypt", "fsync:before", SIGINT),
        published("decrypt, right after the no-replace rename", "decrypt", "renameat2:after", SIGTERM),
        published("decrypt, while the workspace is removed", "decrypt", "rmdir:before", SIGHUP),
        interrupted("decrypt --overwrite, while the save file syncs", "decrypt --overwrite", "fsync:before", SIGINT),
        published("decrypt --overwrite, right after the commit", "decrypt --overwrite", "renameat:after", SIGQUIT),
        interrupted("encrypt, while the package syncs", "encrypt", "fsync:before", SIGTERM),
        published("encrypt, right after publication", "encrypt", "renameat2:after", SIGINT),
        interrupted("assemble-capture, while the package syncs", "assemble-capture", "fsync:before", SIGHUP),
        published("assemble-capture, right after publication", "assemble-capture", "renameat2:after", SIGINT),
        interrupted("create-report, while the first file syncs", "create-report", "fsync:before", SIGINT),
        published("create-report, after the first commit", "create-report", "renameat:after:r.json", SIGTERM),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        QDir(out_directory).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out_directory));
        for (const QString& name : row.existing) {
            jfv_test::write_file(out_directory + QLatin1Char('/') + name, "old\n", 0644);
        }
        jfv_test::run_case(row.run);
        if (!row.plaintext.isEmpty()) {
            EXPECT_EQ(sha256_of_file(row.plaintext).toLatin1(), k_plaintext_sha256);
        }
        if (!row.run.status.exit.exited) {
            for (const QString& name : row.existing) {
                EXPECT_EQ(read_file(out_directory + QLatin1Char('/') + name), QByteArray("old\n"));
            }
        }
    }
}

// Without an output, the result itself is the point of no return: a signal
// while the workspace is removed ends the run as interrupted.
TEST_F(OutputSafety, LateSignalWithoutOutputEndsAsInterrupted) {
    jfv_test::run_case({.name = "verify-package",
                        .arguments = {QStringLiteral("verify-package"), package_, QStringLiteral("--key-file"), key_},
                        .status = jfv_test::killed_by(SIGINT),
                        .err = "Interrupted by a signal.\n",
                        .environment = report_environment({QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(SIGINT),
                                                           QStringLiteral("JFV_SHIM_SIGNAL_AT=rmdir:before")}),
                        .launch = {.shim = true}});
}

// SIGQUIT is an interruption like the others, and the run dumps no core even
// where its parent allows one.
TEST_F(OutputSafety, QuitCleansUpAndDumpsNoCore) {
    // run_case fails a death by a signal that dumped a core.
    jfv_test::run_case({.name = "decrypt",
                        .arguments = command(QStringLiteral("decrypt"), guard_.work_path(QStringLiteral("o.bin"))),
                        .status = jfv_test::killed_by(SIGQUIT),
                        .err = "Interrupted by a signal.\n",
                        .environment = report_environment({QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(SIGQUIT),
                                                           QStringLiteral("JFV_SHIM_SIGNAL_AT=fsync:before")}),
                        .directory = guard_.work(),
                        .files = {{guard_.work(), entries(guard_.work())}},
                        .launch = {.shim = true, .allow_core_dump = true}});
}

// The no-replace fallback (link, then unlink of the hidden name) where the
// unlink fails: no success with a second name left beside the output.
TEST_F(OutputSafety, FallbackPublicationWhoseUnlinkFailsIsAFailure) {
    // renameat2 refused as on a file system without RENAME_NOREPLACE, and the
    // first unlink of the hidden file fails.
    jfv_test::run_case(
        {.name = "decrypt",
         .arguments = command(QStringLiteral("decrypt"), guard_.work_path(QStringLiteral("o.bin"))),
         .status = 5,
         .err = "Could not publish plaintext without replacing an existing file.\n",
         .environment = report_environment({QStringLiteral("JFV_SHIM_FAIL=renameat2,unlinkat:.jorvelfile-decrypt-"),
                                            QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1,%2").arg(EINVAL).arg(EIO),
                                            QStringLiteral("JFV_SHIM_FAIL_TIMES=1,1")}),
         .files = {{guard_.work(), entries(guard_.work())}},
         .launch = {.shim = true}});
}

// A removal that failed is reported and not tried again behind the report's
// back: what the message says is left is left.
TEST_F(OutputSafety, FailedRemovalIsReportedAsWhatIsLeft) {
    const QString wrong_key = guard_.work_path(QStringLiteral("wrong.json"));
    jfv_test::write_file(wrong_key, jfv_test::read_file(fixture(QStringLiteral("keys/direct-wrong.json"))));
    jfv_test::run_case(
        {.name = "decrypt with the wrong key",
         .arguments = {QStringLiteral("decrypt"), package_, QStringLiteral("--key-file"), wrong_key,
                       QStringLiteral("--output"), guard_.work_path(QStringLiteral("o.bin"))},
         .status = 8,
         .err = "Could not remove partial plaintext output.\n",
         .environment = report_environment({QStringLiteral("JFV_SHIM_FAIL=unlinkat:.jorvelfile-decrypt-"),
                                            QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1").arg(EIO)}),
         .launch = {.shim = true}});
    const QStringList hidden =
        QDir(guard_.work()).entryList({QStringLiteral(".jorvelfile-decrypt-*")}, QDir::Files | QDir::Hidden);
    EXPECT_EQ(hidden.size(), 1);
    for (const QString& name : hidden) {
        QFile::remove(guard_.work_path(name));
    }
}

// The random source failing at each draw of a run in turn: libsodium's own at
// start-up, the package's UUIDs, keys and nonces, and the hidden names of the
// workspace and the outputs. libsodium ends the process at a failed draw
// (SIGABRT, not a word), so all its draws come before the run has made
// anything; every other draw is reported by the step that needed it. Either
// way nothing is left, beside the output or in TMPDIR. The devices libsodium
// falls back on are refused too, so that its first draw failing is a failure
// and not a quiet switch of source.
TEST_F(OutputSafety, FailingRandomSourceLeavesNothingAtAnyDraw) {
    const QString root_key = guard_.work_path(QStringLiteral("root.json"));
    jfv_test::write_file(root_key, read_file(fixture(QStringLiteral("keys/root.json"))));
    const QString intake_key = guard_.work_path(QStringLiteral("intake.json"));
    jfv_test::write_file(intake_key, read_file(fixture(QStringLiteral("keys/intake-public-only.json"))));
    const QString root_package = guard_.work_path(QStringLiteral("root.jfv"));
    jfv_test::write_file(root_package, read_file(fixture(QStringLiteral("packages/root-three-chunks.jfv"))), 0644);
    const QString out_directory = guard_.work_path(QStringLiteral("out"));
    const QString output = out_directory + QStringLiteral("/o");
    struct Row {
        const char* name;
        QStringList arguments;
        // The ordinary result, once no draw is left to fail.
        QByteArray out;
        // The first draws, libsodium's; then the run's own, with the message
        // of the step that each one serves.
        int libsodium_draws;
        std::vector<QByteArray> then;
    };
    const Row rows[] = {
        // libsodium's two start-up draws; nothing random for the package.
        {"decrypt with a root key",
         {"decrypt", root_package, "--key-file", root_key, "--output", output},
         "decrypt: ok\n",
         2,
         {"Could not create secure verification workspace.\n", "Could not create a private ciphertext snapshot.\n",
          "Could not create private plaintext output.\n"}},
        // Start-up, object and vault UUIDs, file key, wrap nonce, metadata nonce.
        {"encrypt with a root key",
         {"encrypt", plain_, "--key-file", root_key, "--output", output},
         "encrypt: ok\n",
         7,
         {"Could not create secure encryption workspace.\n", "Could not create package output.\n"}},
        // Start-up, UUIDs, file key, metadata key, a nonce for each of the two
        // seals, metadata nonce.
        {"encrypt with a Vault Intake key",
         {"encrypt", plain_, "--key-file", intake_key, "--output", output},
         "encrypt: ok\n",
         9,
         {"Could not create secure encryption workspace.\n", "Could not create package output.\n"}},
    };
    for (const Row& row : rows) {
        const int draws = row.libsodium_draws + static_cast<int>(row.then.size());
        for (int index = 0; index <= draws; ++index) {
            SCOPED_TRACE(index);
            QDir(out_directory).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(out_directory));
            CliCase run{.name = row.name,
                        .arguments = row.arguments,
                        .environment = report_environment(
                            {QStringLiteral("JFV_SHIM_FAIL=getrandom,open:=/dev/urandom,open:=/dev/random"),
                             QStringLiteral("JFV_SHIM_FAIL_SKIP=%1,0,0").arg(index),
                             QStringLiteral("JFV_SHIM_FAIL_TIMES=1,0,0")}),
                        .files = {{out_directory, {}}, {guard_.tmp(), {}}},
                        .launch = {.shim = true}};
            if (index < row.libsodium_draws) {
                run.status = jfv_test::killed_by(SIGABRT);
            } else if (index < draws) {
                run.status = 5;
                run.err = row.then.at(static_cast<std::size_t>(index - row.libsodium_draws));
            } else {
                run.out = row.out;
                run.files = {{out_directory, {QStringLiteral("o")}}, {guard_.tmp(), {}}};
            }
            jfv_test::run_case(run);
        }
    }
}

// A last component longer than the file system allows is refused before the
// package is even opened, with the message for an output that cannot be
// created.
TEST_F(OutputSafety, OverlongOutputNameIsRefusedBeforeAnyWork) {
    cut_capture();
    const QString long_name = guard_.work_path(QString(256, QLatin1Char('n')));
    const QString missing = guard_.work_path(QStringLiteral("missing.jfv"));
    expect_refused_before_any_work(
        {
            {.name = "decrypt",
             .arguments = {"decrypt", missing, "--key-file", key_, "--output", long_name},
             .status = 5,
             .err = "Could not create private plaintext output.\n"},
            {.name = "decrypt --overwrite",
             .arguments = {"decrypt", missing, "--key-file", key_, "--output", long_name, "--overwrite"},
             .status = 5,
             .err = "Could not create plaintext output.\n"},
            {.name = "encrypt",
             .arguments = {"encrypt", guard_.work_path(QStringLiteral("missing.bin")), "--key-file", key_, "--output",
                           long_name},
             .status = 5,
             .err = "Could not create package output.\n"},
            {.name = "assemble-capture",
             .arguments = {"assemble-capture", "--manifest", guard_.work_path(QStringLiteral("missing.json")),
                           "--chunks", chunks_, "--output", long_name},
             .status = 5,
             .err = "Could not create package output.\n"},
            {.name = "create-report",
             .arguments = {"create-report", "--results", results_, "--output", long_name},
             .status = 5,
             .err = "Could not write verification report output.\n"},
        },
        guard_.work());
}

// --overwrite never replaces an existing file the caller may not write: the
// save file would, where the caller could not.
TEST_F(OutputSafety, OverwriteRefusesAFileTheCallerMayNotWrite) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as 'nobody'";
    }
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty() || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "setpriv or the user 'nobody' is missing";
    }
    const passwd* nobody = ::getpwnam("nobody");
    // The unprivileged user owns its inputs and the output directory, and
    // reaches them and its TMPDIR.
    ASSERT_TRUE(guard_.open_to_other_users());
    const QString out = guard_.work_path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    for (const QString& path : {guard_.work(), out, key_, package_, plain_, results_}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    struct Row {
        CliCase run; // with --overwrite, as nobody
        QString protected_file;
    };
    const auto refused = [&](const char* kind, const char* name, const char* message) {
        const QString protected_file = out + QLatin1Char('/') + QString::fromLatin1(name);
        const QString command_kind = QString::fromLatin1(kind);
        const bool report = command_kind == QLatin1String("create-report");
        QStringList arguments = command(command_kind, report ? out + QStringLiteral("/r.json") : protected_file);
        if (!arguments.contains(QStringLiteral("--overwrite"))) {
            arguments << QStringLiteral("--overwrite");
        }
        return Row{{.name = kind,
                    .arguments = arguments,
                    .status = 5,
                    .err = message,
                    .environment = report_environment(),
                    .files = {{out, {QString::fromLatin1(name)}}},
                    .launch = {.wrapper = jfv_test::as_nobody()}},
                   protected_file};
    };
    const Row rows[] = {
        refused("decrypt --overwrite", "o.bin", "Could not create plaintext output.\n"),
        refused("encrypt", "x.jfv", "Could not create package output.\n"),
        refused("create-report", "r.txt", "Could not write verification report output.\n"),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        jfv_test::write_file(row.protected_file, "read-only\n", 0444);
        ASSERT_EQ(::chown(QFile::encodeName(row.protected_file).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        jfv_test::run_case(row.run);
        EXPECT_EQ(read_file(row.protected_file), QByteArray("read-only\n"));
        QFile::remove(row.protected_file);
    }
}

// Running out of descriptors while listing the chunks is an I/O failure, not
// an invalid capture.
TEST_F(OutputSafety, CaptureListingOutOfDescriptorsIsAnIoFailure) {
    cut_capture();
    jfv_test::run_case(
        {.name = "assemble-capture",
         .arguments = command(QStringLiteral("assemble-capture"), guard_.work_path(QStringLiteral("x.jfv")))
                      << QStringLiteral("--json"),
         .status = 5,
         .out = json_error("assemble-capture", "io_failed"),
         .environment = report_environment(
             {QStringLiteral("JFV_SHIM_FAIL=dup"), QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1").arg(EMFILE)}),
         .launch = {.shim = true}});
    EXPECT_FALSE(QFileInfo::exists(guard_.work_path(QStringLiteral("x.jfv"))));
}

// When TMPDIR does not resolve, the vector workspace is not made at the root:
// every fixture fails to get one and the run is a mismatch. Removing a
// workspace is made to fail, so one made anywhere would stay to be seen.
TEST_F(OutputSafety, VectorWorkspaceNeverLandsAtTheRoot) {
    const auto at_root = [] {
        return QDir(QStringLiteral("/"))
            .entryList({QStringLiteral("jorvelfile-vectors-*")}, QDir::AllEntries | QDir::Hidden);
    };
    const QStringList root_before = at_root();
    jfv_test::run_case(
        {.name = "run-test-vectors",
         .arguments = {QStringLiteral("run-test-vectors")},
         .status = 6,
         .out = "run-test-vectors: mismatch\n",
         .environment = report_environment({QStringLiteral("TMPDIR=") + guard_.work_path(QStringLiteral("missing")),
                                            QStringLiteral("JFV_SHIM_FAIL=rmdir:jorvelfile-vectors-"),
                                            QStringLiteral("JFV_SHIM_FAIL_TIMES=0")}),
         .launch = {.shim = true}});
    const QStringList root_after = at_root();
    for (const QString& name : root_after) {
        if (!root_before.contains(name)) {
            QDir(QStringLiteral("/") + name).removeRecursively();
        }
    }
    EXPECT_EQ(root_after, root_before);
}

// Without --overwrite no report file replaces one that appears while the
// three are staged: the commit that meets it fails as a write that could not
// be made, the files staged after it are removed, and what appeared stays.
// With --overwrite the report replaces it.
TEST_F(OutputSafety, ReportFileThatAppearsWhileStagingIsReplacedOnlyWithOverwrite) {
    const QString out = guard_.work_path(QStringLiteral("out"));
    struct Row {
        CliCase run;
        QString appears;
        bool overwrite;
    };
    const auto appearing = [&](const char* appears, bool overwrite, int status, const QStringList& after) {
        QStringList arguments = command(QStringLiteral("create-report"), out + QStringLiteral("/r.json"));
        if (overwrite) {
            arguments << QStringLiteral("--overwrite");
        }
        return Row{{.name = std::string(appears) + (overwrite ? " --overwrite" : ""),
                    .arguments = arguments,
                    .status = status,
                    .out = status == 0 ? "create-report: ok\n" : "",
                    .err = status == 0 ? "" : "Could not write verification report output.\n",
                    .environment = report_environment(),
                    .files = {{out, after}}},
                   out + QLatin1Char('/') + QString::fromLatin1(appears),
                   overwrite};
    };
    // In out/ afterwards, the one that appeared included.
    const Row rows[] = {
        appearing("r.json", false, 5, {"r.json"}),
        appearing("r.txt", false, 5, {"r.json", "r.txt"}),
        appearing("r.html", false, 5, {"r.html", "r.json", "r.txt"}),
        appearing("r.txt", true, 0, {"r.html", "r.json", "r.txt"}),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        // Held while the first file syncs: after the checks, before any commit.
        jfv_test::run_case_stopped_at(row.run, QStringLiteral("fsync:before"),
                                      [&] { jfv_test::write_file(row.appears, "someone else's\n", 0644); });
        if (row.overwrite) {
            EXPECT_NE(read_file(row.appears), QByteArray("someone else's\n"));
        } else {
            EXPECT_EQ(read_file(row.appears), QByteArray("someone else's\n"));
        }
    }
}

// The report's directory is opened once: a link in the output path that is
// swapped right after that open cannot send the renderings elsewhere.
TEST_F(OutputSafety, ReportDirectoryIsOpenedOnce) {
    const QString a = guard_.work_path(QStringLiteral("A"));
    const QString b = guard_.work_path(QStringLiteral("B"));
    ASSERT_TRUE(QDir().mkpath(a) && QDir().mkpath(b));
    const QString link = guard_.work_path(QStringLiteral("swapped-link"));
    ASSERT_EQ(::symlink("A", QFile::encodeName(link).constData()), 0);
    const CliCase run{.name = "create-report",
                      .arguments = command(QStringLiteral("create-report"), link + QStringLiteral("/r.json")),
                      .out = "create-report: ok\n",
                      .environment = report_environment(),
                      .files = {{a, {"r.html", "r.json", "r.txt"}}, {b, {}}}};
    jfv_test::run_case_stopped_at(run, QStringLiteral("open:after:swapped-link"), [&] {
        ASSERT_EQ(::unlink(QFile::encodeName(link).constData()), 0);
        ASSERT_EQ(::symlink("B", QFile::encodeName(link).constData()), 0);
    });
}

// The package's digest is read back from the file that was written: a link,
// FIFO or device put at its name right after publication lends no digest and
// blocks nothing; the run fails and the package stays (moved aside here).
TEST_F(OutputSafety, ThingPlantedAtThePublishedPackageLendsNoDigest) {
    cut_capture();
    const QString victim = guard_.work_path(QStringLiteral("victim"));
    jfv_test::write_file(victim, "another file\n", 0644);
    const QString out = guard_.work_path(QStringLiteral("out"));
    const QString package = out + QStringLiteral("/x.jfv");
    struct Row {
        CliCase run;
        QString planted; // "link", "fifo" or "zero"
    };
    const auto plant = [&](const char* kind, const char* thing) {
        return Row{{.name = std::string(kind) + " " + thing,
                    .arguments = command(QString::fromLatin1(kind), package),
                    .status = 5,
                    .err = "Could not open file for SHA-256.\n",
                    .environment = report_environment(),
                    .files = {{out, {"moved.jfv", "x.jfv"}}}},
                   QString::fromLatin1(thing)};
    };
    const Row rows[] = {
        plant("encrypt", "link"),
        plant("encrypt", "fifo"),
        plant("encrypt", "zero"),
        plant("assemble-capture", "link"),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        jfv_test::run_case_stopped_at(row.run, QStringLiteral("renameat2:after:x.jfv"), [&] {
            ASSERT_TRUE(QFile::rename(package, out + QStringLiteral("/moved.jfv")));
            const QByteArray at = QFile::encodeName(package);
            if (row.planted == QLatin1String("fifo")) {
                ASSERT_EQ(::mkfifo(at.constData(), 0600), 0);
            } else {
                const QByteArray target = row.planted == QLatin1String("zero") ? QByteArray("/dev/zero")
                                                                               : QFile::encodeName(victim);
                ASSERT_EQ(::symlink(target.constData(), at.constData()), 0);
            }
        });
    }
    EXPECT_EQ(read_file(victim), QByteArray("another file\n"));
}

// What appears at the output while the input is read is judged again right
// before the save file is made: a link or a FIFO is refused, never replaced.
TEST_F(OutputSafety, OutputThatAppearsDuringTheReadIsJudgedAgain) {
    cut_capture();
    const QString victim = guard_.work_path(QStringLiteral("victim"));
    jfv_test::write_file(victim, "another file\n", 0644);
    const QString out = guard_.work_path(QStringLiteral("out"));
    const QString output = out + QStringLiteral("/o.bin");
    const QByteArray at = QFile::encodeName(output);
    struct Row {
        CliCase run;
        QString stop; // the input's open
        bool fifo;
    };
    const auto appearing = [&](const char* kind, const char* stop, bool fifo, const char* message) {
        return Row{{.name = std::string(kind) + (fifo ? " fifo" : " link"),
                    .arguments = command(QString::fromLatin1(kind), output),
                    .status = 5,
                    .err = message,
                    .environment = report_environment(),
                    .files = {{out, {"o.bin"}}}},
                   QString::fromLatin1(stop),
                   fifo};
    };
    const Row rows[] = {
        appearing("decrypt --overwrite", "open:after:p.jfv", false, "Output paths may not be symlinks.\n"),
        appearing("decrypt --overwrite", "open:after:p.jfv", true, "Output path must name a regular file.\n"),
        appearing("assemble-capture", "open:after:capture.json", false, "Output paths may not be symlinks.\n"),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        jfv_test::run_case_stopped_at(row.run, row.stop, [&] {
            if (row.fifo) {
                ASSERT_EQ(::mkfifo(at.constData(), 0600), 0);
            } else {
                ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), at.constData()), 0);
            }
        });
        struct stat status {};
        ASSERT_EQ(::lstat(at.constData(), &status), 0);
        EXPECT_EQ(row.fifo ? S_ISFIFO(status.st_mode) : S_ISLNK(status.st_mode), true);
    }
    EXPECT_EQ(read_file(victim), QByteArray("another file\n"));
}

// An output whose directory cannot be opened is refused with the command's
// message for an output that cannot be made, before the package, input,
// capture or results are opened: here they do not exist either.
TEST_F(OutputSafety, MissingOutputDirectoryIsReportedBeforeTheInput) {
    cut_capture();
    const QString missing = guard_.work_path(QStringLiteral("missing"));
    const QString output = guard_.work_path(QStringLiteral("no-such-directory/o"));
    const QString export_key = guard_.work_path(QStringLiteral("export.json"));
    jfv_test::write_file(export_key, jfv_test::read_file(fixture(QStringLiteral("keys/export-direct.json"))));
    expect_refused_before_any_work(
        {
            {.name = "decrypt",
             .arguments = {"decrypt", missing, "--key-file", key_, "--output", output},
             .status = 5,
             .err = "Could not create private plaintext output.\n"},
            {.name = "decrypt --overwrite",
             .arguments = {"decrypt", missing, "--key-file", key_, "--output", output, "--overwrite"},
             .status = 5,
             .err = "Could not create plaintext output.\n"},
            {.name = "decrypt-export",
             .arguments = {"decrypt-export", missing, "--key-file", export_key, "--output", output},
             .status = 5,
             .err = "Could not create private plaintext output.\n"},
            {.name = "encrypt",
             .arguments = {"encrypt", missing, "--key-file", key_, "--output", output},
             .status = 5,
             .err = "Could not create package output.\n"},
            {.name = "assemble-capture",
             .arguments = {"assemble-capture", "--manifest", missing, "--chunks", chunks_, "--output", output},
             .status = 5,
             .err = "Could not create package output.\n"},
            {.name = "create-report",
             .arguments = {"create-report", "--results", missing, "--output", output},
             .status = 5,
             .err = "Could not write verification report output.\n"},
            // A file in the directory part is no directory either.
            {.name = "encrypt into a file",
             .arguments = {"encrypt", missing, "--key-file", key_, "--output", plain_ + QStringLiteral("/x.jfv")},
             .status = 5,
             .err = "Could not create package output.\n"},
        },
        guard_.work());
}

// A report output that names an existing directory, in any spelling, is no
// regular file.
TEST_F(OutputSafety, ReportOutputNamingADirectoryIsNoRegularFile) {
    ASSERT_TRUE(QDir().mkpath(guard_.work_path(QStringLiteral("d/sub"))));
    ASSERT_EQ(::symlink("d/sub", QFile::encodeName(guard_.work_path(QStringLiteral("lnk"))).constData()), 0);
    const QStringList before = entries(guard_.work());
    for (const char* output : {"d/", ".", "..", "d/.", "lnk/.."}) {
        jfv_test::run_case({.name = output,
                            .arguments = command(QStringLiteral("create-report"), QString::fromLatin1(output)),
                            .status = 5,
                            .err = "Report outputs must be regular files, not symlinks.\n",
                            .environment = report_environment(),
                            .directory = guard_.work(),
                            .files = {{guard_.work(), before}, {guard_.work_path(QStringLiteral("d")), {"sub"}}}});
    }
}

// The writing commands succeed with as few descriptors as they ever needed:
// the output's directory is held once and inputs read in full are closed.
TEST_F(OutputSafety, WritingCommandsNeedNoMoreDescriptorsThanBefore) {
    JFV_SKIP_DESCRIPTOR_COUNT_UNDER_ASAN();
    if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty()) {
        GTEST_SKIP() << "prlimit is missing";
    }
    // Descriptors this test inherited would take low numbers in the child.
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    const QString out = guard_.work_path(QStringLiteral("out"));
    const auto limited = [&](const char* kind, const char* name, int limit) {
        return CliCase{.name = kind,
                       .arguments =
                           command(QString::fromLatin1(kind), out + QLatin1Char('/') + QString::fromLatin1(name)),
                       .out = text_ok(QString::fromLatin1(kind)),
                       .environment = report_environment(),
                       .launch = {.wrapper = {QStringLiteral("prlimit"), QStringLiteral("--nofile=%1").arg(limit),
                                              QStringLiteral("--")}}};
    };
    cut_capture();
    const CliCase rows[] = {
        limited("create-report", "r.json", 6),   limited("encrypt", "x.jfv", 7),
        limited("decrypt", "o.bin", 7),          limited("decrypt --overwrite", "o.bin", 7),
        limited("assemble-capture", "c.jfv", 7),
    };
    for (const CliCase& row : rows) {
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        jfv_test::run_case(row);
    }
}

} // namespace

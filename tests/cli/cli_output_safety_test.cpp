// Where outputs go and when they appear, through the built executable: an
// output path with a link before ".." is written where the kernel resolves
// it; arguments that are no valid text are refused; a signal that arrives
// near the end never gives a success result together with a death by signal;
// SIGQUIT cleans up like the other signals and dumps no core; and the edges
// of the save file (a file the caller may not write, the no-replace fallback,
// a failed removal, an over-long name). System calls are held or failed at an
// exact step by a preloaded shim, so nothing depends on timing.
#include "cli_harness.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Readable failures: gtest would print QString as raw UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

struct Outcome {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    bool core_dumped = false;
    QByteArray out;
    QByteArray err;
};

struct Launch {
    std::vector<QByteArray> arguments;  // raw bytes, after the program
    QStringList environment;            // NAME=value, added
    QString directory;                  // working directory, or the current one
    bool preload_shim = false;
    bool allow_core = false;            // the parent's limit raised to unlimited
    bool as_nobody = false;
};

// The tool as a child, started with the launch's environment and arguments.
std::unique_ptr<jfv_test::Child> start(const Launch& launch) {
    jfv_test::ChildOptions options;
    options.directory = launch.directory;
    options.allow_core_dump = launch.allow_core;
    // The build variables of create-report are unset; the launch's own
    // entries replace any of the same name.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const QByteArray text(*entry);
        if (text.startsWith("JF_VERIFICATION_")) {
            options.environment.append(QString::fromUtf8(text.left(text.indexOf('='))));
        }
    }
    options.environment << QStringLiteral("ASAN_OPTIONS") << QStringLiteral("LD_PRELOAD")
                        << QStringLiteral("SOURCE_DATE_EPOCH");
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    if (launch.preload_shim) {
        options.environment.append(QStringLiteral("LD_PRELOAD=") + QFile::decodeName(JFV_SYSCALL_SHIM_PATH));
        // The shim is loaded ahead of the sanitizer runtime on purpose.
        asan += asan.isEmpty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    if (!asan.isEmpty()) {
        options.environment.append(QStringLiteral("ASAN_OPTIONS=") + QString::fromUtf8(asan));
    }
    options.environment += launch.environment;
    jfv_test::RawArguments arguments;
    if (launch.as_nobody) {
        options.program = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        arguments.bytes = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", QByteArray(JFV_CLI_PATH)};
    }
    arguments.bytes.insert(arguments.bytes.end(), launch.arguments.begin(), launch.arguments.end());
    return std::make_unique<jfv_test::Child>(arguments, options);
}

// How a started child ended, so the test sees the exact signal and the core flag.
Outcome finish(jfv_test::Child& child) {
    const jfv_test::Exit end = child.wait();
    Outcome outcome;
    if (end.exited) {
        outcome.exit_code = end.status;
    } else if (end.status > 0) {
        outcome.signal = end.status;
        outcome.core_dumped = child.core_dumped();
    }
    outcome.out = child.out();
    outcome.err = child.err();
    return outcome;
}

Outcome run(const Launch& launch) { return finish(*start(launch)); }

// A launch that stops itself (SIGSTOP through the shim) right at `at`, the
// shim's "<call>:<before|after>[:<name>]".
Launch stopping_at(const QStringList& arguments, const QString& at) {
    Launch launch;
    launch.preload_shim = true;
    launch.arguments.clear();
    for (const QString& item : arguments) {
        launch.arguments.push_back(QFile::encodeName(item));
    }
    launch.environment = {QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(SIGSTOP), QStringLiteral("JFV_SHIM_SIGNAL_AT=") + at};
    return launch;
}

// Runs the launch to its stop, lets `meanwhile` change the file system while
// the child is held there, then lets it go on to its end.
Outcome run_with_stop(const Launch& launch, const std::function<void()>& meanwhile) {
    const std::unique_ptr<jfv_test::Child> child = start(launch);
    const bool stopped = child->wait_until([&] { return jfv_test::process_state(child->pid()) == 'T'; });
    EXPECT_TRUE(stopped) << "the run never reached its stop";
    if (stopped) {
        meanwhile();
    }
    child->signal(SIGCONT);
    return finish(*child);
}

std::vector<QByteArray> args(const QStringList& list) {
    std::vector<QByteArray> bytes;
    for (const QString& item : list) {
        bytes.push_back(QFile::encodeName(item));
    }
    return bytes;
}

using jfv_test::entries;
using jfv_test::json_error;
using jfv_test::read_file;
using jfv_test::sha256_of_file;

using jfv_test::fixture;

// An invocation refused before any work: its status and message exactly, and
// nothing made or changed in `directory`.
struct RefusedRow {
    QStringList arguments;
    int status;
    const char* message;
};

void expect_refused_before_any_work(const std::vector<RefusedRow>& rows, const QString& directory) {
    const QStringList before = entries(directory);
    for (const RefusedRow& row : rows) {
        SCOPED_TRACE(row.arguments.join(QLatin1Char(' ')).toStdString());
        Launch launch;
        launch.arguments = args(row.arguments);
        const Outcome outcome = run(launch);
        EXPECT_EQ(outcome.exit_code, row.status);
        EXPECT_EQ(outcome.err, QByteArray(row.message));
        EXPECT_EQ(entries(directory), before);
    }
}

const QString k_package = QStringLiteral("packages/direct-three-chunks.jfv");
const QByteArray k_plaintext_sha256 = "3758aea20a95745ab579fcc7fb1e058db29492841eef25b261a12d5fefb4aa7c";
const QByteArray k_results = R"({"schema_version":1,"results":[{"id":"t1","component":"cli","outcome":"pass"}]})";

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
        const Outcome cut = run_program({QStringLiteral("python3"),
                                         QStringLiteral(JFV_SOURCE_DIR "/scripts/cut_capture.py"), package_,
                                         capture_, chunks_});
        ASSERT_EQ(cut.exit_code, 0) << cut.err.toStdString();
    }

    static Outcome run_program(const QStringList& command) {
        jfv_test::ChildOptions options;
        options.program = QStandardPaths::findExecutable(command.first());
        jfv_test::Child child(command.mid(1), options);
        const jfv_test::ProcessResult result = child.finish();
        Outcome outcome;
        outcome.exit_code = result.status;
        outcome.out = result.out;
        outcome.err = result.err;
        return outcome;
    }

    // What each command needs besides its output: "decrypt", "decrypt
    // --overwrite", "encrypt", "assemble-capture", "create-report".
    QStringList command(const QString& kind, const QString& output) const {
        if (kind == QLatin1String("decrypt")) {
            return {QStringLiteral("decrypt"), package_, QStringLiteral("--key-file"), key_,
                    QStringLiteral("--output"), output};
        }
        if (kind == QLatin1String("decrypt --overwrite")) {
            return command(QStringLiteral("decrypt"), output) << QStringLiteral("--overwrite");
        }
        if (kind == QLatin1String("encrypt")) {
            return {QStringLiteral("encrypt"), plain_, QStringLiteral("--key-file"), key_, QStringLiteral("--output"),
                    output};
        }
        if (kind == QLatin1String("assemble-capture")) {
            return {QStringLiteral("assemble-capture"), QStringLiteral("--manifest"), capture_,
                    QStringLiteral("--chunks"), chunks_, QStringLiteral("--output"), output};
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
        const char* command;
        const char* name;
        QStringList written;  // in B
    };
    const Row rows[] = {
        {"decrypt", "o.bin", {"o.bin"}},
        {"decrypt --overwrite", "o.bin", {"o.bin"}},
        {"encrypt", "x.jfv", {"x.jfv"}},
        {"assemble-capture", "x.jfv", {"x.jfv"}},
        {"create-report", "r.json", {"r.html", "r.json", "r.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        QDir(a).removeRecursively();
        QDir(b).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(a) && QDir().mkpath(b + QStringLiteral("/sub")));
        ASSERT_EQ(::symlink("../B/sub", QFile::encodeName(a + QStringLiteral("/link")).constData()), 0);
        QStringList untouched;
        for (const QString& name : row.written) {
            jfv_test::write_file(a + QLatin1Char('/') + name, "A's own file\n", 0644);
            untouched << name;
        }
        Launch launch;
        launch.directory = a;
        launch.arguments = args(command(QString::fromLatin1(row.command),
                                        QStringLiteral("link/../") + QString::fromLatin1(row.name)));
        const Outcome outcome = run(launch);
        EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
        EXPECT_EQ(outcome.err, QByteArray());
        for (const QString& name : untouched) {
            EXPECT_EQ(read_file(a + QLatin1Char('/') + name), QByteArray("A's own file\n")) << name.toStdString();
        }
        QStringList expected = QStringList{QStringLiteral("sub")} + row.written;
        expected.sort();
        EXPECT_EQ(entries(b), expected);
        if (QByteArray(row.command).startsWith("decrypt")) {
            EXPECT_EQ(sha256_of_file(b + QStringLiteral("/o.bin")), k_plaintext_sha256);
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
        Launch launch;
        launch.arguments = args({QStringLiteral("decrypt"), package_, QStringLiteral("--key-file"), key_,
                                 QStringLiteral("--overwrite"), QStringLiteral("--output")});
        launch.arguments.push_back(mangled);
        if (json) {
            launch.arguments.push_back("--json");
        }
        const Outcome outcome = run(launch);
        EXPECT_EQ(outcome.exit_code, 2);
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
    struct Row {
        const char* what;
        const char* command;
        const char* at;  // shim spec
        int signal;
        bool published;
    };
    const Row rows[] = {
        {"decrypt, while the hidden file syncs", "decrypt", "fsync:before", SIGINT, false},
        {"decrypt, right after the no-replace rename", "decrypt", "renameat2:after", SIGTERM, true},
        {"decrypt, while the workspace is removed", "decrypt", "rmdir:before", SIGHUP, true},
        {"decrypt --overwrite, while the save file syncs", "decrypt --overwrite", "fsync:before", SIGINT, false},
        {"decrypt --overwrite, right after the commit", "decrypt --overwrite", "renameat:after", SIGQUIT, true},
        {"encrypt, while the package syncs", "encrypt", "fsync:before", SIGTERM, false},
        {"encrypt, right after publication", "encrypt", "renameat2:after", SIGINT, true},
        {"assemble-capture, while the package syncs", "assemble-capture", "fsync:before", SIGHUP, false},
        {"assemble-capture, right after publication", "assemble-capture", "renameat2:after", SIGINT, true},
        {"create-report, while the first file syncs", "create-report", "fsync:before", SIGINT, false},
        {"create-report, after the first commit", "create-report", "renameat:after:r.json", SIGTERM, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const QString out_directory = guard_.work_path(QStringLiteral("out"));
        QDir(out_directory).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out_directory));
        const QString kind = QString::fromLatin1(row.command);
        const bool report = kind == QLatin1String("create-report");
        const QString output = out_directory + (report                          ? QStringLiteral("/r.json")
                                                : kind.startsWith("decrypt") ? QStringLiteral("/o.bin")
                                                                             : QStringLiteral("/x.jfv"));
        const QStringList existing =
            kind == QLatin1String("decrypt --overwrite") ? QStringList{QStringLiteral("o.bin")} : QStringList{};
        for (const QString& name : existing) {
            jfv_test::write_file(out_directory + QLatin1Char('/') + name, "old\n", 0644);
        }
        Launch launch;
        launch.preload_shim = true;
        launch.arguments = args(command(kind, output) << QStringLiteral("--json"));
        launch.environment = {QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(row.signal),
                              QStringLiteral("JFV_SHIM_SIGNAL_AT=") + QString::fromLatin1(row.at)};
        const Outcome outcome = run(launch);
        if (row.published) {
            EXPECT_EQ(outcome.signal, 0);
            EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
            EXPECT_TRUE(outcome.out.contains("\"ok\":true")) << outcome.out.toStdString();
            const QStringList published =
                report ? QStringList{"r.html", "r.json", "r.txt"} : QStringList{QFileInfo(output).fileName()};
            EXPECT_EQ(entries(out_directory), published);
            if (!report && kind.startsWith("decrypt")) {
                EXPECT_EQ(sha256_of_file(output), k_plaintext_sha256);
            }
        } else {
            EXPECT_EQ(outcome.signal, row.signal);
            EXPECT_EQ(outcome.out, json_error(row.command == std::string("decrypt --overwrite") ? "decrypt"
                                                                                                : row.command,
                                              "io_failed"));
            EXPECT_EQ(entries(out_directory), existing);
            for (const QString& name : existing) {
                EXPECT_EQ(read_file(out_directory + QLatin1Char('/') + name), QByteArray("old\n"));
            }
        }
    }
}

// Without an output, the result itself is the point of no return: a signal
// while the workspace is removed ends the run as interrupted.
TEST_F(OutputSafety, LateSignalWithoutOutputEndsAsInterrupted) {
    Launch launch;
    launch.preload_shim = true;
    launch.arguments = args({QStringLiteral("verify-package"), package_, QStringLiteral("--key-file"), key_});
    launch.environment = {QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(SIGINT), QStringLiteral("JFV_SHIM_SIGNAL_AT=rmdir:before")};
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.signal, SIGINT);
    EXPECT_EQ(outcome.out, QByteArray());
    EXPECT_EQ(outcome.err, QByteArray("Interrupted by a signal.\n"));
}

// SIGQUIT is an interruption like the others, and the run dumps no core even
// where its parent allows one.
TEST_F(OutputSafety, QuitCleansUpAndDumpsNoCore) {
    Launch launch;
    launch.preload_shim = true;
    launch.allow_core = true;
    launch.directory = guard_.work();
    launch.arguments = args(command(QStringLiteral("decrypt"), guard_.work_path(QStringLiteral("o.bin"))));
    launch.environment = {QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(SIGQUIT),
                          QStringLiteral("JFV_SHIM_SIGNAL_AT=fsync:before")};
    const QStringList before = entries(guard_.work());
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.signal, SIGQUIT);
    EXPECT_FALSE(outcome.core_dumped);
    EXPECT_EQ(outcome.err, QByteArray("Interrupted by a signal.\n"));
    EXPECT_EQ(entries(guard_.work()), before);
}

// The no-replace fallback (link, then unlink of the hidden name) where the
// unlink fails: no success with a second name left beside the output.
TEST_F(OutputSafety, FallbackPublicationWhoseUnlinkFailsIsAFailure) {
    Launch launch;
    launch.preload_shim = true;
    const QString output = guard_.work_path(QStringLiteral("o.bin"));
    launch.arguments = args(command(QStringLiteral("decrypt"), output));
    // renameat2 refused as on a file system without RENAME_NOREPLACE, and the
    // first unlink of the hidden file fails.
    launch.environment = {QStringLiteral("JFV_SHIM_FAIL=renameat2,unlinkat:.jorvelfile-decrypt-"),
                          QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1,%2").arg(EINVAL).arg(EIO),
                          QStringLiteral("JFV_SHIM_FAIL_TIMES=1,1")};
    const QStringList before = entries(guard_.work());
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.exit_code, 5);
    EXPECT_EQ(outcome.err, QByteArray("Could not publish plaintext without replacing an existing file.\n"));
    EXPECT_EQ(entries(guard_.work()), before);
}

// A removal that failed is reported and not tried again behind the report's
// back: what the message says is left is left.
TEST_F(OutputSafety, FailedRemovalIsReportedAsWhatIsLeft) {
    const QString wrong_key = guard_.work_path(QStringLiteral("wrong.json"));
    jfv_test::write_file(wrong_key, jfv_test::read_file(fixture(QStringLiteral("keys/direct-wrong.json"))));
    Launch launch;
    launch.preload_shim = true;
    launch.arguments = args({QStringLiteral("decrypt"), package_, QStringLiteral("--key-file"), wrong_key,
                             QStringLiteral("--output"), guard_.work_path(QStringLiteral("o.bin"))});
    launch.environment = {QStringLiteral("JFV_SHIM_FAIL=unlinkat:.jorvelfile-decrypt-"),
                          QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1").arg(EIO)};
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.exit_code, 8);
    EXPECT_EQ(outcome.err, QByteArray("Could not remove partial plaintext output.\n"));
    const QStringList hidden = QDir(guard_.work()).entryList({QStringLiteral(".jorvelfile-decrypt-*")},
                                                            QDir::Files | QDir::Hidden);
    EXPECT_EQ(hidden.size(), 1);
    for (const QString& name : hidden) {
        QFile::remove(guard_.work_path(name));
    }
}

// A last component longer than the file system allows is refused before the
// package is even opened, with the message for an output that cannot be
// created.
TEST_F(OutputSafety, OverlongOutputNameIsRefusedBeforeAnyWork) {
    cut_capture();
    const QString long_name = guard_.work_path(QString(256, QLatin1Char('n')));
    const QString missing = guard_.work_path(QStringLiteral("missing.jfv"));
    const std::vector<RefusedRow> rows = {
        {{"decrypt", missing, "--key-file", key_, "--output", long_name}, 5,
         "Could not create private plaintext output.\n"},
        {{"decrypt", missing, "--key-file", key_, "--output", long_name, "--overwrite"}, 5,
         "Could not create plaintext output.\n"},
        {{"encrypt", guard_.work_path(QStringLiteral("missing.bin")), "--key-file", key_, "--output", long_name}, 5,
         "Could not create package output.\n"},
        {{"assemble-capture", "--manifest", guard_.work_path(QStringLiteral("missing.json")), "--chunks", chunks_,
          "--output", long_name},
         5, "Could not create package output.\n"},
        {{"create-report", "--results", results_, "--output", long_name}, 5,
         "Could not write verification report output.\n"},
    };
    expect_refused_before_any_work(rows, guard_.work());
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
    for (const QString& directory : {QFileInfo(guard_.tmp()).absolutePath(), guard_.work()}) {
        ::chmod(QFile::encodeName(directory).constData(), 0755);
    }
    ::chmod(QFile::encodeName(guard_.tmp()).constData(), 01777);
    const QString out = guard_.work_path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    for (const QString& path : {guard_.work(), out, key_, package_, plain_, results_}) {
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    struct Row {
        const char* kind;
        const char* name;
        const char* message;
    };
    const Row rows[] = {
        {"decrypt --overwrite", "o.bin", "Could not create plaintext output.\n"},
        {"encrypt", "x.jfv", "Could not create package output.\n"},
        {"create-report", "r.txt", "Could not write verification report output.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const QString protected_file = out + QLatin1Char('/') + QString::fromLatin1(row.name);
        jfv_test::write_file(protected_file, "read-only\n", 0444);
        ASSERT_EQ(::chown(QFile::encodeName(protected_file).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        Launch launch;
        launch.as_nobody = true;
        const QString kind = QString::fromLatin1(row.kind);
        const QString output = kind == QLatin1String("create-report") ? out + QStringLiteral("/r.json") : protected_file;
        QStringList arguments = command(kind, output);
        if (!arguments.contains(QStringLiteral("--overwrite"))) {
            arguments << QStringLiteral("--overwrite");
        }
        launch.arguments = args(arguments);
        const Outcome outcome = run(launch);
        EXPECT_EQ(outcome.exit_code, 5) << outcome.err.toStdString();
        EXPECT_EQ(outcome.err, QByteArray(row.message));
        EXPECT_EQ(read_file(protected_file), QByteArray("read-only\n"));
        EXPECT_EQ(entries(out), QStringList{QString::fromLatin1(row.name)});
        QFile::remove(protected_file);
    }
}

// Running out of descriptors while listing the chunks is an I/O failure, not
// an invalid capture.
TEST_F(OutputSafety, CaptureListingOutOfDescriptorsIsAnIoFailure) {
    cut_capture();
    Launch launch;
    launch.preload_shim = true;
    launch.arguments = args(command(QStringLiteral("assemble-capture"), guard_.work_path(QStringLiteral("x.jfv"))) <<
                            QStringLiteral("--json"));
    launch.environment = {QStringLiteral("JFV_SHIM_FAIL=dup"), QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1").arg(EMFILE)};
    const Outcome outcome = run(launch);
    EXPECT_EQ(outcome.exit_code, 5);
    EXPECT_EQ(outcome.out, json_error("assemble-capture", "io_failed"));
    EXPECT_FALSE(QFileInfo::exists(guard_.work_path(QStringLiteral("x.jfv"))));
}

// When TMPDIR does not resolve, the vector workspace is not made at the root:
// every fixture fails to get one and the run is a mismatch. Removing a
// workspace is made to fail, so one made anywhere would stay to be seen.
TEST_F(OutputSafety, VectorWorkspaceNeverLandsAtTheRoot) {
    const auto at_root = [] {
        return QDir(QStringLiteral("/")).entryList({QStringLiteral("jorvelfile-vectors-*")},
                                                   QDir::AllEntries | QDir::Hidden);
    };
    const QStringList root_before = at_root();
    Launch launch;
    launch.preload_shim = true;
    launch.arguments = args({QStringLiteral("run-test-vectors")});
    launch.environment = {QStringLiteral("TMPDIR=") + guard_.work_path(QStringLiteral("missing")),
                          QStringLiteral("JFV_SHIM_FAIL=rmdir:jorvelfile-vectors-"), QStringLiteral("JFV_SHIM_FAIL_TIMES=0")};
    const Outcome outcome = run(launch);
    const QStringList root_after = at_root();
    for (const QString& name : root_after) {
        if (!root_before.contains(name)) {
            QDir(QStringLiteral("/") + name).removeRecursively();
        }
    }
    EXPECT_EQ(outcome.exit_code, 6) << outcome.err.toStdString();
    EXPECT_EQ(outcome.out, QByteArray("run-test-vectors: mismatch\n"));
    EXPECT_EQ(root_after, root_before);
}

// Without --overwrite no report file replaces one that appears while the
// three are staged: the commit that meets it fails as a write that could not
// be made, the files staged after it are removed, and what appeared stays.
// With --overwrite the report replaces it.
TEST_F(OutputSafety, ReportFileThatAppearsWhileStagingIsReplacedOnlyWithOverwrite) {
    struct Row {
        const char* appears;
        bool overwrite;
        int status;
        QStringList after;  // in out/, the one that appeared included
    };
    const Row rows[] = {
        {"r.json", false, 5, {"r.json"}},
        {"r.txt", false, 5, {"r.json", "r.txt"}},
        {"r.html", false, 5, {"r.html", "r.json", "r.txt"}},
        {"r.txt", true, 0, {"r.html", "r.json", "r.txt"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.appears) + (row.overwrite ? " --overwrite" : ""));
        const QString out = guard_.work_path(QStringLiteral("out"));
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        const QString appeared = out + QLatin1Char('/') + QString::fromLatin1(row.appears);
        QStringList arguments = command(QStringLiteral("create-report"), out + QStringLiteral("/r.json"));
        if (row.overwrite) {
            arguments << QStringLiteral("--overwrite");
        }
        // Held while the first file syncs: after the checks, before any commit.
        const Outcome outcome = run_with_stop(stopping_at(arguments, QStringLiteral("fsync:before")),
                                              [&] { jfv_test::write_file(appeared, "someone else's\n", 0644); });
        EXPECT_EQ(outcome.exit_code, row.status) << outcome.err.toStdString();
        EXPECT_EQ(outcome.err, row.status == 0 ? QByteArray() : QByteArray("Could not write verification report output.\n"));
        EXPECT_EQ(entries(out), row.after);
        if (row.overwrite) {
            EXPECT_NE(read_file(appeared), QByteArray("someone else's\n"));
        } else {
            EXPECT_EQ(read_file(appeared), QByteArray("someone else's\n"));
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
    const Launch launch = stopping_at(command(QStringLiteral("create-report"), link + QStringLiteral("/r.json")),
                                      QStringLiteral("open:after:swapped-link"));
    const Outcome outcome = run_with_stop(launch, [&] {
        ASSERT_EQ(::unlink(QFile::encodeName(link).constData()), 0);
        ASSERT_EQ(::symlink("B", QFile::encodeName(link).constData()), 0);
    });
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err.toStdString();
    EXPECT_EQ(entries(a), (QStringList{"r.html", "r.json", "r.txt"}));
    EXPECT_EQ(entries(b), QStringList());
}

// The package's digest is read back from the file that was written: a link,
// FIFO or device put at its name right after publication lends no digest and
// blocks nothing; the run fails and the package stays (moved aside here).
TEST_F(OutputSafety, ThingPlantedAtThePublishedPackageLendsNoDigest) {
    cut_capture();
    const QString victim = guard_.work_path(QStringLiteral("victim"));
    jfv_test::write_file(victim, "another file\n", 0644);
    struct Row {
        const char* kind;
        const char* planted;  // "link", "fifo" or "zero"
    };
    const Row rows[] = {
        {"encrypt", "link"},
        {"encrypt", "fifo"},
        {"encrypt", "zero"},
        {"assemble-capture", "link"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + row.planted);
        const QString out = guard_.work_path(QStringLiteral("out"));
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        const QString package = out + QStringLiteral("/x.jfv");
        const QString planted = QString::fromLatin1(row.planted);
        const Outcome outcome = run_with_stop(
            stopping_at(command(QString::fromLatin1(row.kind), package), QStringLiteral("renameat2:after:x.jfv")),
            [&] {
                ASSERT_TRUE(QFile::rename(package, out + QStringLiteral("/moved.jfv")));
                const QByteArray at = QFile::encodeName(package);
                if (planted == QLatin1String("fifo")) {
                    ASSERT_EQ(::mkfifo(at.constData(), 0600), 0);
                } else {
                    const QByteArray target = planted == QLatin1String("zero") ? QByteArray("/dev/zero")
                                                                               : QFile::encodeName(victim);
                    ASSERT_EQ(::symlink(target.constData(), at.constData()), 0);
                }
            });
        EXPECT_EQ(outcome.exit_code, 5);
        EXPECT_EQ(outcome.out, QByteArray());
        EXPECT_EQ(outcome.err, QByteArray("Could not open file for SHA-256.\n"));
        EXPECT_EQ(entries(out), (QStringList{"moved.jfv", "x.jfv"}));
    }
    EXPECT_EQ(read_file(victim), QByteArray("another file\n"));
}

// What appears at the output while the input is read is judged again right
// before the save file is made: a link or a FIFO is refused, never replaced.
TEST_F(OutputSafety, OutputThatAppearsDuringTheReadIsJudgedAgain) {
    cut_capture();
    const QString victim = guard_.work_path(QStringLiteral("victim"));
    jfv_test::write_file(victim, "another file\n", 0644);
    struct Row {
        const char* kind;
        const char* stop;  // the input's open
        bool fifo;
        const char* message;
    };
    const Row rows[] = {
        {"decrypt --overwrite", "open:after:p.jfv", false, "Output paths may not be symlinks.\n"},
        {"decrypt --overwrite", "open:after:p.jfv", true, "Output path must name a regular file.\n"},
        {"assemble-capture", "open:after:capture.json", false, "Output paths may not be symlinks.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + (row.fifo ? " fifo" : " link"));
        const QString out = guard_.work_path(QStringLiteral("out"));
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        const QString output = out + QStringLiteral("/o.bin");
        const QByteArray at = QFile::encodeName(output);
        const Outcome outcome = run_with_stop(
            stopping_at(command(QString::fromLatin1(row.kind), output), QString::fromLatin1(row.stop)), [&] {
                if (row.fifo) {
                    ASSERT_EQ(::mkfifo(at.constData(), 0600), 0);
                } else {
                    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), at.constData()), 0);
                }
            });
        EXPECT_EQ(outcome.exit_code, 5);
        EXPECT_EQ(outcome.err, QByteArray(row.message));
        EXPECT_EQ(entries(out), QStringList{"o.bin"});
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
    const std::vector<RefusedRow> rows = {
        {{"decrypt", missing, "--key-file", key_, "--output", output}, 5, "Could not create private plaintext output.\n"},
        {{"decrypt", missing, "--key-file", key_, "--output", output, "--overwrite"}, 5,
         "Could not create plaintext output.\n"},
        {{"decrypt-export", missing, "--key-file", export_key, "--output", output}, 5,
         "Could not create private plaintext output.\n"},
        {{"encrypt", missing, "--key-file", key_, "--output", output}, 5, "Could not create package output.\n"},
        {{"assemble-capture", "--manifest", missing, "--chunks", chunks_, "--output", output}, 5,
         "Could not create package output.\n"},
        {{"create-report", "--results", missing, "--output", output}, 5, "Could not write verification report output.\n"},
        // A file in the directory part is no directory either.
        {{"encrypt", missing, "--key-file", key_, "--output", plain_ + QStringLiteral("/x.jfv")}, 5,
         "Could not create package output.\n"},
    };
    expect_refused_before_any_work(rows, guard_.work());
}

// A report output that names an existing directory, in any spelling, is no
// regular file.
TEST_F(OutputSafety, ReportOutputNamingADirectoryIsNoRegularFile) {
    ASSERT_TRUE(QDir().mkpath(guard_.work_path(QStringLiteral("d/sub"))));
    ASSERT_EQ(::symlink("d/sub", QFile::encodeName(guard_.work_path(QStringLiteral("lnk"))).constData()), 0);
    const QStringList before = entries(guard_.work());
    for (const char* output : {"d/", ".", "..", "d/.", "lnk/.."}) {
        SCOPED_TRACE(output);
        Launch launch;
        launch.directory = guard_.work();
        launch.arguments = args(command(QStringLiteral("create-report"), QString::fromLatin1(output)));
        const Outcome outcome = run(launch);
        EXPECT_EQ(outcome.exit_code, 5);
        EXPECT_EQ(outcome.err, QByteArray("Report outputs must be regular files, not symlinks.\n"));
        EXPECT_EQ(entries(guard_.work()), before);
        EXPECT_EQ(entries(guard_.work_path(QStringLiteral("d"))), QStringList{"sub"});
    }
}

// The writing commands succeed with as few descriptors as they ever needed:
// the output's directory is held once and inputs read in full are closed.
TEST_F(OutputSafety, WritingCommandsNeedNoMoreDescriptorsThanBefore) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens descriptors of its own while it checks, so
    // only the plain build measures what the tool needs.
    GTEST_SKIP() << "descriptor counts are measured without sanitizers";
#endif
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty()) {
        GTEST_SKIP() << "prlimit is missing";
    }
    // Descriptors this test inherited would take low numbers in the child.
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) {
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    struct Row {
        const char* kind;
        const char* name;
        int limit;
    };
    const Row rows[] = {
        {"create-report", "r.json", 6},
        {"encrypt", "x.jfv", 7},
        {"decrypt", "o.bin", 7},
        {"decrypt --overwrite", "o.bin", 7},
        {"assemble-capture", "c.jfv", 7},
    };
    cut_capture();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const QString out = guard_.work_path(QStringLiteral("out"));
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        jfv_test::ChildOptions options;
        options.program = prlimit;
        QStringList arguments = {QStringLiteral("--nofile=%1").arg(row.limit), QStringLiteral("--"),
                                 QStringLiteral(JFV_CLI_PATH)};
        arguments += command(QString::fromLatin1(row.kind), out + QLatin1Char('/') + QString::fromLatin1(row.name));
        jfv_test::Child child(arguments, options);
        const jfv_test::ProcessResult result = child.finish();
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        EXPECT_EQ(result.err, QByteArray());
    }
}

} // namespace

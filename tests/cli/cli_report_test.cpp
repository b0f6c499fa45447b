// create-report through the built executable: the build metadata read from
// the environment, the order of its checks, the bound on the results input
// whatever kind of file it is, the result lines, output safety with the
// output directory and TMPDIR holding exactly what they should, and runs
// replacing one report at once, which publish whole sets one after another.
#include "cli_case.h"
#include "cli_harness.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const QByteArray k_results = R"({"schema_version":1,"results":[)"
                             R"({"id":"decrypt-root","component":"cli","outcome":"pass"},)"
                             R"({"id":"tamper-chunk","component":"tamper","outcome":"fail",)"
                             R"("error_category":"authentication_failed","message":"tag mismatch"}]})";

const QString k_digest = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

jfv_test::ProcessResult run_report(const QStringList& arguments, const QStringList& environment = {}) {
    return jfv_test::run_cli(QStringList{QStringLiteral("create-report")} + arguments,
                             jfv_test::report_environment(environment));
}

QByteArray json_error(const QByteArray& category) { return jfv_test::json_error("create-report", category); }

using jfv_test::CliCase;
using jfv_test::entries;
using jfv_test::mode_of;
using jfv_test::report_environment;

QJsonObject read_report(const QString& path) { return QJsonDocument::fromJson(jfv_test::read_file(path)).object(); }

// A writer that keeps a FIFO open: `command` runs in a shell whose standard
// output is the FIFO, opened by the shell itself so the test never blocks.
class FifoWriter {
public:
    FifoWriter(const QString& fifo, const QString& command) {
        EXPECT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        process_.start(QStringLiteral("sh"),
                       {QStringLiteral("-c"), QStringLiteral("exec %1 > \"$0\"").arg(command), fifo});
        EXPECT_TRUE(process_.waitForStarted(jfv_test::k_deadline_ms));
    }
    ~FifoWriter() {
        process_.kill();
        process_.waitForFinished(jfv_test::k_deadline_ms);
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    QProcess process_;
};

// Each row runs with a valid results file and only the variables it names.
// A row that succeeds states the tool object and the timestamps of the
// report it wrote.
TEST(CliReport, BuildMetadataFromTheEnvironment) {
    jfv_test::TempDirGuard guard;
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, k_results);
    const QString build_160 = QStringLiteral("b") + QString(159, QLatin1Char('9'));

    struct Row {
        // Its arguments are set for each run.
        CliCase run;
        // The compact tool object of a successful run; its timestamp when
        // SOURCE_DATE_EPOCH is set.
        QByteArray tool;
        QString timestamp;
    };
    const auto writes = [](const char* name, const QStringList& environment, const QByteArray& tool,
                           const QString& timestamp = {}) {
        return Row{
            {.name = name, .arguments = {}, .out = "create-report: ok\n", .environment = environment}, tool, timestamp};
    };
    const auto refuses = [](const char* name, const QStringList& environment, const QByteArray& err) {
        return Row{{.name = name, .arguments = {}, .status = 7, .err = err, .environment = environment}, {}, {}};
    };
    const QByteArray plain_tool = R"({"name":"jorvelfile-verify","version":")" JFV_TOOL_VERSION R"("})";
    const QByteArray metadata = "Verification build metadata is invalid.\n";
    const QByteArray epoch = "SOURCE_DATE_EPOCH is invalid.\n";
    const QList<Row> rows = {
        writes("nothing set", {}, plain_tool),
        writes("all four set",
               {"JF_VERIFICATION_BUILD_ID=ci-1842+linux@x86_64:r1", "JF_VERIFICATION_COMMIT_ID=0123abc",
                "JF_VERIFICATION_SOURCE_TREE_SHA256=" + k_digest, "JF_VERIFICATION_SOURCE_TREE_DIRTY=1"},
               R"({"build_id":"ci-1842+linux@x86_64:r1","commit_id":"0123abc","name":"jorvelfile-verify",)"
               R"("source_tree_dirty":true,"source_tree_sha256":")" +
                   k_digest.toLatin1() + R"(","version":")" JFV_TOOL_VERSION R"("})"),
        writes("a clean tree",
               {"JF_VERIFICATION_SOURCE_TREE_SHA256=" + k_digest, "JF_VERIFICATION_SOURCE_TREE_DIRTY=0"},
               R"({"name":"jorvelfile-verify","source_tree_dirty":false,"source_tree_sha256":")" + k_digest.toLatin1() +
                   R"(","version":")" JFV_TOOL_VERSION R"("})"),
        writes("empty variables count as unset",
               {"JF_VERIFICATION_BUILD_ID=", "JF_VERIFICATION_COMMIT_ID=", "JF_VERIFICATION_SOURCE_TREE_SHA256=",
                "JF_VERIFICATION_SOURCE_TREE_DIRTY="},
               plain_tool),
        refuses("digest without dirty flag", {"JF_VERIFICATION_SOURCE_TREE_SHA256=" + k_digest}, metadata),
        refuses("dirty flag without digest", {"JF_VERIFICATION_SOURCE_TREE_DIRTY=1"}, metadata),
        refuses("dirty flag true",
                {"JF_VERIFICATION_SOURCE_TREE_SHA256=" + k_digest, "JF_VERIFICATION_SOURCE_TREE_DIRTY=true"}, metadata),
        refuses("dirty flag 2",
                {"JF_VERIFICATION_SOURCE_TREE_SHA256=" + k_digest, "JF_VERIFICATION_SOURCE_TREE_DIRTY=2"}, metadata),
        refuses("upper-case digest",
                {"JF_VERIFICATION_SOURCE_TREE_SHA256=" + k_digest.toUpper(), "JF_VERIFICATION_SOURCE_TREE_DIRTY=0"},
                metadata),
        refuses("commit of 6 digits", {"JF_VERIFICATION_COMMIT_ID=0123ab"}, metadata),
        refuses("commit of 65 digits", {"JF_VERIFICATION_COMMIT_ID=0" + k_digest}, metadata),
        refuses("upper-case commit", {"JF_VERIFICATION_COMMIT_ID=0123ABC"}, metadata),
        writes("commit of 64 digits", {"JF_VERIFICATION_COMMIT_ID=" + k_digest},
               R"({"commit_id":")" + k_digest.toLatin1() +
                   R"(","name":"jorvelfile-verify","version":")" JFV_TOOL_VERSION R"("})"),
        writes("build id of 160 characters", {"JF_VERIFICATION_BUILD_ID=" + build_160},
               R"({"build_id":")" + build_160.toLatin1() +
                   R"(","name":"jorvelfile-verify","version":")" JFV_TOOL_VERSION R"("})"),
        refuses("build id of 161 characters", {"JF_VERIFICATION_BUILD_ID=" + build_160 + "0"}, metadata),
        refuses("build id with a leading full stop", {"JF_VERIFICATION_BUILD_ID=.ci"}, metadata),
        refuses("build id with a leading hyphen", {"JF_VERIFICATION_BUILD_ID=-ci"}, metadata),
        refuses("build id with a slash", {"JF_VERIFICATION_BUILD_ID=ci/1"}, metadata),
        writes("epoch 0", {"SOURCE_DATE_EPOCH=0"}, plain_tool, "1970-01-01T00:00:00Z"),
        writes("epoch with one final line feed", {"SOURCE_DATE_EPOCH=86400\n"}, plain_tool, "1970-01-02T00:00:00Z"),
        refuses("epoch set but empty", {"SOURCE_DATE_EPOCH="}, epoch),
        refuses("negative epoch", {"SOURCE_DATE_EPOCH=-1"}, epoch),
        refuses("epoch with a plus sign", {"SOURCE_DATE_EPOCH=+5"}, epoch),
        refuses("epoch with a leading space", {"SOURCE_DATE_EPOCH= 5"}, epoch),
        refuses("epoch with two final line feeds", {"SOURCE_DATE_EPOCH=5\n\n"}, epoch),
        refuses("epoch beyond 64 bits", {"SOURCE_DATE_EPOCH=9223372036854775808"}, epoch),
        refuses("epoch of words", {"SOURCE_DATE_EPOCH=now"}, epoch),
        refuses("bad metadata is reported before a bad epoch", {"JF_VERIFICATION_COMMIT_ID=x", "SOURCE_DATE_EPOCH=x"},
                metadata),
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        const QString output = guard.work_path(QStringLiteral("out-%1").arg(index++));
        ASSERT_TRUE(QDir().mkpath(output));
        const QString json = output + QStringLiteral("/report.json");
        CliCase run = row.run;
        run.arguments = {QStringLiteral("create-report"), QStringLiteral("--results"), results,
                         QStringLiteral("--output"), json};
        run.environment = report_environment(run.environment);
        const bool written = row.run.status.exit == jfv_test::exited(0);
        run.files = {{output, written ? QStringList{"report.html", "report.json", "report.txt"} : QStringList{}}};
        jfv_test::run_case(run);
        if (!written) {
            continue;
        }
        const QJsonObject report = read_report(json);
        EXPECT_EQ(
            QJsonDocument(report.value(QStringLiteral("tool")).toObject()).toJson(QJsonDocument::Compact).toStdString(),
            row.tool.toStdString());
        if (row.timestamp.isEmpty()) {
            EXPECT_FALSE(report.contains(QStringLiteral("source_date_epoch")));
            EXPECT_EQ(report.value(QStringLiteral("completed_at")).toString().size(), 20);
        } else {
            EXPECT_EQ(report.value(QStringLiteral("started_at")).toString(), row.timestamp);
            EXPECT_EQ(report.value(QStringLiteral("completed_at")).toString(), row.timestamp);
            EXPECT_EQ(report.value(QStringLiteral("source_date_epoch")).toInteger(-1),
                      row.timestamp.startsWith(QLatin1String("1970-01-02")) ? 86400 : 0);
        }
    }
}

// The results bound holds for every kind of file, and each step's error
// comes before the later steps: a missing --results before the file system,
// the file's size before the environment, the environment before the
// file's content, the created report before a missing --output.
TEST(CliReport, ResultsInputAndStepOrder) {
    jfv_test::TempDirGuard guard;
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, k_results);
    const QString too_large = guard.work_path(QStringLiteral("large.json"));
    jfv_test::write_file(too_large, QByteArray(33554433, ' '));
    const QString at_limit = guard.work_path(QStringLiteral("limit.json"));
    // Valid JSON padded to exactly the limit: a size check reaches creation.
    jfv_test::write_file(at_limit, k_results + QByteArray(33554432 - k_results.size(), ' '));
    const QString invalid = guard.work_path(QStringLiteral("invalid.json"));
    jfv_test::write_file(invalid, R"({"schema_version":2,"results":[]})");
    const QString out = guard.work_path(QStringLiteral("out/report.json"));
    ASSERT_TRUE(QDir().mkpath(guard.work_path(QStringLiteral("out"))));
    const QString bad_commit = QStringLiteral("JF_VERIFICATION_COMMIT_ID=xyz");

    // The arguments after "create-report"; the environment the row names.
    std::vector<jfv_test::CliCase> rows = {
        {.name = "no --results, before the output or the environment",
         .arguments = {"--output", "/nonexistent/r.json"},
         .status = 2,
         .err = "A required command option is missing.\n",
         .environment = {bad_commit}},
        {.name = "a positional",
         .arguments = {"x", "--results", results, "--output", out},
         .status = 2,
         .err = "Command positional arguments are invalid.\n"},
        {.name = "a missing results file",
         .arguments = {"--results", guard.work_path(QStringLiteral("missing")), "--output", out},
         .status = 5,
         .err = "Could not read report results.\n"},
        {.name = "a directory as results",
         .arguments = {"--results", guard.work(), "--output", out},
         .status = 5,
         .err = "Could not read report results.\n"},
        {.name = "a directory as results, before the environment",
         .arguments = {"--results", guard.work(), "--output", out},
         .status = 5,
         .err = "Could not read report results.\n",
         .environment = {bad_commit}},
        {.name = "an oversized file, before the environment",
         .arguments = {"--results", too_large, "--output", out},
         .status = 5,
         .err = "Could not read report results.\n",
         .environment = {bad_commit}},
        {.name = "an oversized file, JSON",
         .arguments = {"--results", too_large, "--output", out, "--json"},
         .status = 5,
         .out = json_error("io_failed")},
        {.name = "/dev/zero reads only to the bound",
         .arguments = {"--results", "/dev/zero", "--output", out},
         .status = 5,
         .err = "Could not read report results.\n"},
        {.name = "a file at the limit is read and checked",
         .arguments = {"--results", at_limit},
         .status = 2,
         .err = "A required command option is missing.\n"},
        {.name = "the environment before the content",
         .arguments = {"--results", invalid, "--output", out},
         .status = 7,
         .err = "Verification build metadata is invalid.\n",
         .environment = {bad_commit}},
        {.name = "invalid content before a missing --output",
         .arguments = {"--results", invalid},
         .status = 7,
         .err = "Unsupported report results schema version.\n"},
        {.name = "no --output after the report was created",
         .arguments = {"--results", results, "--overwrite"},
         .status = 2,
         .err = "A required command option is missing.\n"},
        {.name = "no --output, JSON",
         .arguments = {"--results", results, "--json"},
         .status = 2,
         .out = json_error("invalid_invocation")},
        {.name = "an empty --output",
         .arguments = {"--results", results, "--output", ""},
         .status = 7,
         .err = "Report output path is required.\n"},
    };
    const QStringList before = entries(guard.work());
    for (jfv_test::CliCase& row : rows) {
        row.arguments.prepend(QStringLiteral("create-report"));
        row.environment = report_environment(row.environment);
        row.files = {{guard.work(), before}, {guard.work_path(QStringLiteral("out")), {}}};
        jfv_test::run_case(row);
    }
}

// A pipe reports no size: the read itself is bounded, so a writer that never
// stops cannot hold the command or its memory.
TEST(CliReport, EndlessFifoIsCutOffAtTheBound) {
    jfv_test::TempDirGuard guard;
    const QString fifo = guard.work_path(QStringLiteral("results.fifo"));
    const FifoWriter writer(fifo, QStringLiteral("yes"));
    const jfv_test::ProcessResult run = run_report(
        {QStringLiteral("--results"), fifo, QStringLiteral("--output"), guard.work_path(QStringLiteral("r.json"))});
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.err.toStdString(), "Could not read report results.\n");
    EXPECT_EQ(entries(guard.work()), QStringList{QStringLiteral("results.fifo")});
}

// The writer holds the FIFO open for good and sends nothing: reading it would
// never end, so a metadata error shows the content was never read.
TEST(CliReport, InvalidMetadataStopsBeforeTheContentIsRead) {
    jfv_test::TempDirGuard guard;
    const QString fifo = guard.work_path(QStringLiteral("results.fifo"));
    const FifoWriter writer(fifo, QStringLiteral("sleep infinity"));
    const jfv_test::ProcessResult run = run_report({QStringLiteral("--results"), fifo, QStringLiteral("--output"),
                                                    guard.work_path(QStringLiteral("r.json"))},
                                                   {QStringLiteral("JF_VERIFICATION_SOURCE_TREE_DIRTY=1")});
    EXPECT_EQ(run.status, 7);
    EXPECT_EQ(run.err.toStdString(), "Verification build metadata is invalid.\n");
}

// A run waiting on a silent pipe ends at once on SIGTERM, writes nothing and
// dies by the signal.
TEST(CliReport, InterruptedReadWritesNothing) {
    jfv_test::TempDirGuard guard;
    const QString fifo = guard.work_path(QStringLiteral("results.fifo"));
    const FifoWriter writer(fifo, QStringLiteral("sleep infinity"));
    jfv_test::Child child({QStringLiteral("create-report"), QStringLiteral("--results"), fifo,
                           QStringLiteral("--output"), guard.work_path(QStringLiteral("r.json"))},
                          {.environment = jfv_test::shim_environment() + report_environment() +
                                          jfv_test::Environment{"JFV_SHIM_ANNOUNCE_AT=read:before:/results.fifo"},
                           .announcements = true});
    ASSERT_TRUE(child.started());
    // The read has begun once the child sleeps in it on the FIFO; its
    // handlers were installed before it opened anything.
    EXPECT_TRUE(child.wait_asleep_in("read")) << "the run never waited in its read";
    child.signal(SIGTERM);
    // The writer never ends: a read the signal did not interrupt would hold
    // the run until the wait's limit fails the test.
    EXPECT_EQ(child.wait(), jfv_test::killed_by(SIGTERM));
    EXPECT_EQ(child.err().toStdString(), "Interrupted by a signal.\n");
    EXPECT_EQ(child.out().toStdString(), "");
    EXPECT_EQ(entries(guard.work()), QStringList{QStringLiteral("results.fifo")});
}

// Success: the result line in both forms, exactly the three owner-only
// reports in the output directory, nothing in TMPDIR; and the three files
// are the one report.
TEST(CliReport, WritesThreeOwnerOnlyReports) {
    jfv_test::TempDirGuard guard;
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, k_results);
    const QString out = guard.work_path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));

    const jfv_test::ProcessResult json =
        run_report({QStringLiteral("--json"), QStringLiteral("--output"), out + QStringLiteral("/r.json"),
                    QStringLiteral("--results"), results},
                   {QStringLiteral("SOURCE_DATE_EPOCH=0")});
    EXPECT_EQ(json.status, 0) << json.err.toStdString();
    EXPECT_EQ(json.out.toStdString(),
              R"({"command":"create-report","ok":true,"overall":false,"report_schema_version":1,)"
              R"("schema_version":1,"tool_version":")" JFV_TOOL_VERSION R"("})"
              "\n");
    EXPECT_EQ(json.err.toStdString(), "");
    EXPECT_EQ(entries(out), (QStringList{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")}));
    for (const QString& name : entries(out)) {
        EXPECT_EQ(mode_of(out + QLatin1Char('/') + name), 0600) << name.toStdString();
    }
    const QByteArray text = jfv_test::read_file(out + QStringLiteral("/r.txt"));
    EXPECT_EQ(text.toStdString(), "JorvelFile independent verification report v1\n"
                                  "Status: release-candidate\n"
                                  "Completed: 1970-01-01T00:00:00Z\n"
                                  "Overall: FAIL\n"
                                  "Results: 1 passed, 1 failed, 0 skipped\n"
                                  "\n"
                                  "[PASS] decrypt-root (cli)\n"
                                  "[FAIL] tamper-chunk (tamper): authentication_failed | tag mismatch\n");
    const QJsonObject report = read_report(out + QStringLiteral("/r.json"));
    EXPECT_EQ(report.value(QStringLiteral("summary")).toObject(), (QJsonObject{{QStringLiteral("failed"), 1},
                                                                               {QStringLiteral("overall"), false},
                                                                               {QStringLiteral("passed"), 1},
                                                                               {QStringLiteral("skipped"), 0},
                                                                               {QStringLiteral("total"), 2}}));
    EXPECT_TRUE(jfv_test::read_file(out + QStringLiteral("/r.html")).contains("<td>tag mismatch</td>"));

    // All passing, text form, replacing the three files.
    const QString passing = guard.work_path(QStringLiteral("passing.json"));
    jfv_test::write_file(passing, R"({"schema_version":1,"results":[{"id":"a","component":"cli","outcome":"pass"}]})");
    const jfv_test::ProcessResult text_run =
        run_report({QStringLiteral("--results"), passing, QStringLiteral("--output"), out + QStringLiteral("/r.json"),
                    QStringLiteral("--overwrite"), QStringLiteral("--json")});
    EXPECT_EQ(text_run.status, 0) << text_run.err.toStdString();
    EXPECT_TRUE(text_run.out.contains(R"("overall":true)"));
    EXPECT_EQ(entries(out), (QStringList{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")}));
    EXPECT_TRUE(jfv_test::read_file(out + QStringLiteral("/r.txt")).contains("Overall: PASS\n"));
}

// The three files a report run leaves in `directory`: JSON, text, HTML.
QList<QByteArray> report_set(const QString& directory) {
    return {jfv_test::read_file(directory + QStringLiteral("/r.json")),
            jfv_test::read_file(directory + QStringLiteral("/r.txt")),
            jfv_test::read_file(directory + QStringLiteral("/r.html"))};
}

// The hidden file that runs replacing a report in a directory lock.
const QString k_lock_file = QStringLiteral(".jorvelfile-report.lock");

// Two results inputs in the work directory whose reports differ in every
// file: one with a failure, one that passes.
std::pair<QString, QString> two_verdicts(const jfv_test::TempDirGuard& guard) {
    const QString failing = guard.work_path(QStringLiteral("failing.json"));
    jfv_test::write_file(failing, k_results);
    const QString passing = guard.work_path(QStringLiteral("passing.json"));
    jfv_test::write_file(passing, R"({"schema_version":1,"results":[{"id":"a","component":"cli","outcome":"pass"}]})");
    return {failing, passing};
}

// A results input, and an output directory that holds an old report set
// for a run to replace.
struct OldSet {
    QString results;
    QString out;
    // What replaces the set.
    QStringList replacing() const {
        return {QStringLiteral("create-report"), QStringLiteral("--results"),     results,
                QStringLiteral("--output"),      out + QStringLiteral("/r.json"), QStringLiteral("--overwrite")};
    }
};

OldSet old_set(const jfv_test::TempDirGuard& guard) {
    OldSet set{guard.work_path(QStringLiteral("results.json")), guard.work_path(QStringLiteral("out"))};
    jfv_test::write_file(set.results, k_results);
    EXPECT_TRUE(QDir().mkpath(set.out));
    for (const char* name : {"r.json", "r.txt", "r.html"}) {
        jfv_test::write_file(set.out + QLatin1Char('/') + QLatin1String(name), "old\n", 0644);
    }
    return set;
}

// Runs as the user nobody, for a lock file of another user: only root may.
bool can_run_as_nobody() {
    return ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty() &&
           ::getpwnam("nobody") != nullptr;
}

// What stands at the shared lock file's name when two runs of one user meet.
struct SharedName {
    // An empty lock file of root's, which the runs, as nobody, may not open.
    bool foreign = false;
    // A lock file run A may not open (root's, or made so by the shim for A
    // alone) goes before B starts, so B can open and lock the shared name.
    bool vanishes = false;
};

// Two runs replacing one report at once publish whole sets one after the
// other. Run A is held right before its second rename, its JSON report
// published and its renderings staged; run B, which states the other
// verdict, then waits for A's lock file with nothing of its own published. Left
// to go on, B publishes its whole set after A's; interrupted while it waits,
// B dies by the signal, removes what it staged, and A's set stands. Either
// way the three files are exactly what one run writes alone, whatever stood
// at the shared name, or stopped standing there between the two runs.
void two_runs_publish_whole_sets(SharedName shared) {
    const bool foreign = shared.foreign;
    jfv_test::TempDirGuard guard;
    const std::pair<QString, QString> verdicts = two_verdicts(guard);
    const QString& failing = verdicts.first;
    const QString& passing = verdicts.second;
    const jfv_test::Environment environment = report_environment({QStringLiteral("SOURCE_DATE_EPOCH=0")});
    const auto arguments = [](const QString& results, const QString& directory) {
        return QStringList{
            QStringLiteral("create-report"), QStringLiteral("--results"),           results,
            QStringLiteral("--output"),      directory + QStringLiteral("/r.json"), QStringLiteral("--overwrite")};
    };
    const QStringList whole_set{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")};
    const auto alone = [&](const char* name, const QString& results) {
        const QString directory = guard.work_path(QString::fromLatin1(name));
        EXPECT_TRUE(QDir().mkpath(directory));
        jfv_test::run_case({.name = name,
                            .arguments = arguments(results, directory),
                            .out = "create-report: ok\n",
                            .environment = environment,
                            .files = {{directory, whole_set}}});
        return report_set(directory);
    };
    const QList<QByteArray> set_a = alone("a alone", failing);
    const QList<QByteArray> set_b = alone("b alone", passing);
    for (qsizetype file = 0; file < set_a.size(); ++file) {
        ASSERT_NE(set_a[file], set_b[file]) << "the two runs must differ in every file";
    }
    // Which run wrote each of the three files in `directory`.
    const auto writers = [&](const QString& directory) {
        const QList<QByteArray> set = report_set(directory);
        std::string names;
        for (qsizetype file = 0; file < set.size(); ++file) {
            names += set[file] == set_a[file] ? "A " : set[file] == set_b[file] ? "B " : "neither ";
        }
        return names;
    };
    // The lock files A holds: its own user's always, the shared one where A
    // could open it; what stands beside the set throughout.
    QStringList held_locks{QStringLiteral(".jorvelfile-report.%1.lock").arg(::geteuid())};
    if (!foreign && !shared.vanishes) {
        held_locks.append(k_lock_file);
    }
    QStringList beside;
    QStringList wrapper;
    jfv_test::Environment shim = jfv_test::shim_environment();
    jfv_test::Environment a_environment = environment;
    if (!foreign && shared.vanishes) {
        a_environment << QStringLiteral("JFV_SHIM_FAIL=openat:=%1").arg(k_lock_file)
                      << QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1").arg(EACCES);
    }
    if (foreign) {
        const passwd* nobody = ::getpwnam("nobody");
        held_locks = {QStringLiteral(".jorvelfile-report.%1.lock").arg(nobody->pw_uid)};
        if (!shared.vanishes) {
            beside = {k_lock_file};
        }
        wrapper = jfv_test::as_nobody();
        // nobody may not reach the build tree: the shim goes beside the inputs.
        shim = jfv_test::shim_environment_in(guard.work());
        a_environment += shim;
        // nobody reaches the inputs, the output directories and its TMPDIR.
        ASSERT_TRUE(guard.open_to_other_users());
        for (const QString& results : {failing, passing}) {
            ASSERT_EQ(::chmod(QFile::encodeName(results).constData(), 0644), 0);
        }
    }

    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "run B interrupted while it waits" : "run B left to go on");
        const QString out = guard.work_path(interrupted ? QStringLiteral("out-interrupted") : QStringLiteral("out"));
        ASSERT_TRUE(QDir().mkpath(out));
        if (foreign || shared.vanishes) {
            jfv_test::write_file(out + QLatin1Char('/') + k_lock_file, "", 0600);
        }
        if (foreign) {
            const passwd* nobody = ::getpwnam("nobody");
            ASSERT_EQ(::chown(QFile::encodeName(out).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        std::optional<jfv_test::Child> b;
        const CliCase a{.name = "run A",
                        .arguments = arguments(failing, out),
                        .out = "create-report: ok\n",
                        .environment = a_environment,
                        .launch = {.wrapper = wrapper}};
        jfv_test::run_case_stopped_at(a, QStringLiteral("renameat:before:r.txt"), [&] {
            if (shared.vanishes) {
                ASSERT_EQ(::unlink(QFile::encodeName(out + QLatin1Char('/') + k_lock_file).constData()), 0);
            }
            const QStringList b_arguments = arguments(passing, out);
            jfv_test::ChildOptions options{.environment =
                                               shim + environment +
                                               jfv_test::Environment{"JFV_SHIM_ANNOUNCE_AT=flock:before,flock:before"},
                                           .announcements = true};
            if (foreign) {
                options.program = QStandardPaths::findExecutable(wrapper.first());
            }
            b.emplace(foreign ? wrapper.mid(1) + QStringList{QStringLiteral(JFV_CLI_PATH)} + b_arguments : b_arguments,
                      options);
            ASSERT_TRUE(b->started());
            // B has tried A's lock and found it held: it tries again, and
            // again until A is done.
            ASSERT_TRUE(b->wait_for_announcement("flock:before") && b->wait_for_announcement("flock:before"))
                << "run B did not wait for run A: " << b->err().toStdString();
            EXPECT_EQ(jfv_test::read_file(out + QStringLiteral("/r.json")), set_a[0]) << "run A's JSON report";
            if (interrupted) {
                b->signal(SIGTERM);
                EXPECT_EQ(b->wait(), jfv_test::killed_by(SIGTERM));
                // A's JSON report, its two staged renderings and its lock files.
                const QStringList left = entries(out);
                EXPECT_EQ(left.filter(QRegularExpression(QStringLiteral("^\\.jorvelfile-report-"))).size(), 2)
                    << left.join(QLatin1Char(' ')).toStdString();
                for (const QString& held : held_locks) {
                    EXPECT_TRUE(left.contains(held)) << left.join(QLatin1Char(' ')).toStdString();
                }
                EXPECT_EQ(left.size(), 3 + held_locks.size() + beside.size())
                    << left.join(QLatin1Char(' ')).toStdString();
            }
        });
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->wait(), interrupted ? jfv_test::killed_by(SIGTERM) : jfv_test::exited(0));
        EXPECT_EQ(b->out().toStdString(), interrupted ? "" : "create-report: ok\n");
        EXPECT_EQ(b->err().toStdString(), interrupted ? "Interrupted by a signal.\n" : "");
        QStringList after = beside + whole_set;
        after.sort();
        EXPECT_EQ(entries(out), after);
        // JSON, text, HTML.
        EXPECT_EQ(writers(out), interrupted ? "A A A " : "B B B ");
    }
}

TEST(CliReport, ConcurrentRunsPublishWholeSetsOneAfterTheOther) { two_runs_publish_whole_sets({}); }

// A lock file run A may not open goes before B starts: B locks the shared
// name that A could not, and must still wait for A.
TEST(CliReport, ConcurrentRunsAfterAnotherUsersLockFileWent) { two_runs_publish_whole_sets({.vanishes = true}); }

TEST(CliReport, ConcurrentRunsBesideAnotherUsersLockFile) {
    if (!can_run_as_nobody()) {
        GTEST_SKIP() << "needs root, setpriv and the user 'nobody' to plant a lock file of another user";
    }
    for (const bool vanishes : {false, true}) {
        SCOPED_TRACE(vanishes ? "root's lock file gone before run B" : "root's lock file throughout");
        two_runs_publish_whole_sets({.foreign = true, .vanishes = vanishes});
    }
}

// The lock a waiting run wins guards the set only while its file still
// stands at the name. Run B waits on A's lock file (both A and C are played
// by the test); A removes it, and C makes and locks a new one before A
// unlocks, so B's next try wins a lock on a file no longer there: B must
// then wait for C's, and publish only once C is done.
TEST(CliReport, LockFileReplacedWhileTheRunWaits) {
    jfv_test::TempDirGuard guard;
    const OldSet set = old_set(guard);
    const QString& out = set.out;
    const QStringList whole_set{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")};
    const QByteArray lock = QFile::encodeName(out + QLatin1Char('/') + k_lock_file);
    const auto locked_file = [](int fd) {
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0) << std::strerror(errno);
        return fd;
    };
    std::optional<jfv_test::Descriptor> a;
    a.emplace(locked_file(::open(lock.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
    jfv_test::Child b(
        set.replacing(),
        {.environment =
             jfv_test::shim_environment() +
             report_environment(
                 {QStringLiteral("JFV_SHIM_ANNOUNCE_AT=flock:before:/%1,openat:after:=%1").arg(k_lock_file)}),
         .announcements = true});
    ASSERT_TRUE(b.started());
    // B holds its own user's lock, and A's file open, and tries A's lock.
    ASSERT_TRUE(b.wait_for_announcement("flock:before")) << b.err().toStdString();
    ASSERT_EQ(::unlink(lock.constData()), 0);
    std::optional<jfv_test::Descriptor> c;
    c.emplace(locked_file(::open(lock.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
    a.reset();
    // B, its lock on A's removed file, opens what stands at the name now.
    ASSERT_TRUE(b.wait_for_announcement("openat:after")) << "run B published beside C: " << b.err().toStdString();
    for (const QString& name : whole_set) {
        EXPECT_EQ(jfv_test::read_file(out + QLatin1Char('/') + name), "old\n") << name.toStdString();
    }
    // C is done: it removes its file, then unlocks it.
    ASSERT_EQ(::unlink(lock.constData()), 0);
    c.reset();
    EXPECT_EQ(b.wait(), jfv_test::exited(0)) << b.err().toStdString();
    EXPECT_EQ(b.out().toStdString(), "create-report: ok\n");
    EXPECT_EQ(b.err().toStdString(), "");
    EXPECT_EQ(entries(out), whole_set);
    for (const QString& name : whole_set) {
        EXPECT_NE(jfv_test::read_file(out + QLatin1Char('/') + name), "old\n") << name.toStdString();
    }
}

// Without --overwrite no lock is taken, and none is needed: no rename
// replaces a file, and the JSON report goes first. Run B, held right before
// its first rename with its whole set staged, is overtaken by run A, which
// publishes its own; B then publishes nothing, removes what it staged, and
// A's set stands as A wrote it.
TEST(CliReport, RunsThatDoNotReplaceNeverMixSets) {
    jfv_test::TempDirGuard guard;
    const std::pair<QString, QString> verdicts = two_verdicts(guard);
    const QString& failing = verdicts.first;
    const QString& passing = verdicts.second;
    const jfv_test::Environment environment = report_environment({QStringLiteral("SOURCE_DATE_EPOCH=0")});
    const QString out = guard.work_path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    const auto arguments = [&](const QString& results) {
        return QStringList{QStringLiteral("create-report"), QStringLiteral("--results"), results,
                           QStringLiteral("--output"), out + QStringLiteral("/r.json")};
    };
    const QStringList whole_set{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")};
    QList<QByteArray> set_a;
    const CliCase b{.name = "run B",
                    .arguments = arguments(passing),
                    .status = 5,
                    .err = "Could not write verification report output.\n",
                    .environment = environment,
                    .files = {{out, whole_set}}};
    jfv_test::run_case_stopped_at(b, QStringLiteral("renameat2:before:r.json"), [&] {
        const QStringList staged = entries(out);
        EXPECT_EQ(staged.filter(QRegularExpression(QStringLiteral("^\\.jorvelfile-report-"))).size(), 3)
            << staged.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(staged.size(), 3) << staged.join(QLatin1Char(' ')).toStdString();
        jfv_test::run_case({.name = "run A",
                            .arguments = arguments(failing),
                            .out = "create-report: ok\n",
                            .environment = environment});
        set_a = report_set(out);
    });
    EXPECT_EQ(report_set(out), set_a);
    EXPECT_NE(report_set(out)[0], QByteArray()) << "run A wrote no report";
}

// The lock is no caller's: a reader's shared lock on the output directory
// delays no run, and neither does the directory lock of a caller that keeps
// two jobs apart with flock(1) around the tool, whose descriptor the tool
// inherits (plain) or not (-o).
TEST(CliReport, DirectoryLockOfAReaderOrTheCallerDelaysNoRun) {
    jfv_test::TempDirGuard guard;
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, k_results);
    const QStringList whole_set{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")};
    struct Holder {
        const char* name;
        // flock(1) and its options before the directory; empty: the test
        // itself holds a shared lock on the directory.
        QStringList wrapper;
    };
    const Holder holders[] = {
        {"a reader's shared lock", {}},
        {"flock DIR", {QStringLiteral("flock")}},
        {"flock -o DIR", {QStringLiteral("flock"), QStringLiteral("-o")}},
    };
    int index = 0;
    for (const bool overwrite : {false, true}) {
        for (const Holder& holder : holders) {
            const std::string name = std::string(holder.name) + (overwrite ? ", with --overwrite" : "");
            SCOPED_TRACE(name);
            if (!holder.wrapper.isEmpty() && QStandardPaths::findExecutable(holder.wrapper.first()).isEmpty()) {
                ADD_FAILURE() << "flock(1) is missing";
                continue;
            }
            const QString out = guard.work_path(QStringLiteral("out-%1").arg(index++));
            ASSERT_TRUE(QDir().mkpath(out));
            CliCase run{.name = name,
                        .arguments = {QStringLiteral("create-report"), QStringLiteral("--results"), results,
                                      QStringLiteral("--output"), out + QStringLiteral("/r.json")},
                        .out = "create-report: ok\n",
                        .environment = report_environment(),
                        .files = {{out, whole_set}}};
            if (overwrite) {
                run.arguments << QStringLiteral("--overwrite");
                for (const QString& file : whole_set) {
                    jfv_test::write_file(out + QLatin1Char('/') + file, "old\n", 0644);
                }
            }
            std::optional<jfv_test::Descriptor> reader;
            if (holder.wrapper.isEmpty()) {
                reader.emplace(::open(QFile::encodeName(out).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                ASSERT_GE(reader->get(), 0);
                ASSERT_EQ(::flock(reader->get(), LOCK_SH), 0);
            } else {
                run.launch.wrapper = holder.wrapper + QStringList{out};
            }
            jfv_test::run_case(run);
            EXPECT_NE(jfv_test::read_file(out + QStringLiteral("/r.json")), "old\n");
        }
    }
}

// The lock file of the caller's own user, taken before the shared one.
QString own_lock_file() { return QStringLiteral(".jorvelfile-report.%1.lock").arg(::geteuid()); }

// The shim's failure of `call` on the lock file's name, with `error`, once.
jfv_test::Environment lock_call_fails(const char* call, int error, const QString& name = k_lock_file) {
    return {QStringLiteral("JFV_SHIM_FAIL=%1:%2").arg(QLatin1String(call), name),
            QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1").arg(error)};
}

// Runs that replace a report lock two hidden files beside it: their own
// user's, then the shared one. One that nobody holds, left by a run killed
// outright, blocks nobody and goes with the run. One held past the wait's
// bound (the shim moves the clock past it at the first look), also by a run
// whose caller blocks SIGALRM, or anything but an empty regular file at
// either name, refuses the write before anything is published: the old set
// stays as it was, and so does what stands at the name. A shared file the
// run may not open (another user's, made so by the shim) leaves the run
// under its own user's lock alone, never unlocked; one at the caller's own
// name refuses the write. One failed call of a lock's own leaves no lock
// file behind.
TEST(CliReport, LockFileBesideTheReport) {
    jfv_test::TempDirGuard guard;
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, k_results);
    const QString target = guard.work_path(QStringLiteral("link-target"));
    const QStringList whole_set{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")};
    const QByteArray refused = "Could not write verification report output.\n";
    const QByteArray ok = "create-report: ok\n";

    struct Row {
        CliCase run;
        // Puts something at the name `at`, or nothing.
        std::function<void(const QString&)> plant = {};
        QString at = k_lock_file;
        // Another process holds the planted file's lock throughout the run.
        bool held = false;
    };
    const auto empty_file = [](const QString& lock) { jfv_test::write_file(lock, "", 0600); };
    // As a caller that waits in sigwait or reads a signalfd starts it.
    const auto sigalrm_blocked = [](Row blocked) {
        blocked.run.launch.blocked_signals = {SIGALRM};
        return blocked;
    };
    const jfv_test::Environment shared_refused = lock_call_fails("openat", EACCES, QLatin1Char('=') + k_lock_file);
    const QList<Row> rows = {
        {.run = {.name = "left by a run killed outright", .arguments = {}, .out = ok}, .plant = empty_file},
        {.run = {.name = "held past the bound", .arguments = {}, .status = 5, .err = refused},
         .plant = empty_file,
         .held = true},
        {.run = {.name = "held past the bound, JSON",
                 .arguments = {QStringLiteral("--json")},
                 .status = 5,
                 .out = json_error("io_failed")},
         .plant = empty_file,
         .held = true},
        sigalrm_blocked(
            {.run = {.name = "held past the bound, SIGALRM blocked", .arguments = {}, .status = 5, .err = refused},
             .plant = empty_file,
             .held = true}),
        {.run = {.name = "a symbolic link", .arguments = {}, .status = 5, .err = refused},
         .plant =
             [&](const QString& lock) {
                 ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(lock).constData()), 0);
             }},
        {.run = {.name = "a FIFO", .arguments = {}, .status = 5, .err = refused},
         .plant = [](const QString& lock) { ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0); }},
        {.run = {.name = "a directory", .arguments = {}, .status = 5, .err = refused},
         .plant = [](const QString& lock) { ASSERT_TRUE(QDir().mkdir(lock)); }},
        {.run = {.name = "a file with content", .arguments = {}, .status = 5, .err = refused},
         .plant = [](const QString& lock) { jfv_test::write_file(lock, "not a lock\n", 0600); }},
        {.run = {.name = "another user's: published under the caller's own",
                 .arguments = {},
                 .out = ok,
                 .environment = shared_refused}},
        {.run = {.name = "another user's: the caller's own held past the bound",
                 .arguments = {},
                 .status = 5,
                 .err = refused,
                 .environment = shared_refused},
         .plant = empty_file,
         .at = own_lock_file(),
         .held = true},
        {.run = {.name = "another user's at the caller's own name",
                 .arguments = {},
                 .status = 5,
                 .err = refused,
                 .environment = lock_call_fails("openat", EACCES, QLatin1Char('=') + own_lock_file())}},
        {.run = {.name = "the caller's own left by a run killed outright", .arguments = {}, .out = ok},
         .plant = empty_file,
         .at = own_lock_file()},
        {.run = {.name = "the caller's own held past the bound", .arguments = {}, .status = 5, .err = refused},
         .plant = empty_file,
         .at = own_lock_file(),
         .held = true},
        {.run = {.name = "the caller's own with content", .arguments = {}, .status = 5, .err = refused},
         .plant = [](const QString& lock) { jfv_test::write_file(lock, "not a lock\n", 0600); },
         .at = own_lock_file()},
        {.run = {.name = "a file system that locks only files open for writing",
                 .arguments = {},
                 .out = ok,
                 .environment = {QStringLiteral("JFV_SHIM_FLOCK_NEEDS_WRITE=1")}}},
        {.run = {.name = "its look right after it is made fails once",
                 .arguments = {},
                 .status = 5,
                 .err = refused,
                 .environment = lock_call_fails("fstat", EIO)}},
        {.run = {.name = "the look before its removal fails once",
                 .arguments = {},
                 .out = ok,
                 .environment = lock_call_fails("fstatat", EIO, QLatin1Char('=') + k_lock_file) +
                                jfv_test::Environment{QStringLiteral("JFV_SHIM_FAIL_SKIP=1")}}},
        {.run = {.name = "its removal fails once",
                 .arguments = {},
                 .out = ok,
                 .environment = lock_call_fails("unlinkat", EIO, QLatin1Char('=') + k_lock_file)}},
        {.run = {.name = "the look at the caller's own right after it is made fails once",
                 .arguments = {},
                 .status = 5,
                 .err = refused,
                 .environment = lock_call_fails("fstat", EIO, own_lock_file())}},
        {.run = {.name = "the removal of the caller's own fails once",
                 .arguments = {},
                 .out = ok,
                 .environment = lock_call_fails("unlinkat", EIO, QLatin1Char('=') + own_lock_file())}},
    };
    int index = 0;
    for (const Row& planted : rows) {
        SCOPED_TRACE(planted.run.name);
        const QString out = guard.work_path(QStringLiteral("out-%1").arg(index++));
        ASSERT_TRUE(QDir().mkpath(out));
        for (const QString& name : whole_set) {
            jfv_test::write_file(out + QLatin1Char('/') + name, "old\n", 0644);
        }
        const QString lock = out + QLatin1Char('/') + planted.at;
        if (planted.plant) {
            planted.plant(lock);
        }
        const std::optional<QByteArray> planted_bytes =
            QFileInfo(lock).isFile() ? std::optional(jfv_test::read_file(lock)) : std::nullopt;
        std::optional<jfv_test::Descriptor> holder;
        if (planted.held) {
            holder.emplace(::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC));
            ASSERT_GE(holder->get(), 0);
            ASSERT_EQ(::flock(holder->get(), LOCK_EX), 0);
        }
        CliCase run = planted.run;
        run.arguments =
            QStringList{
                QStringLiteral("create-report"), QStringLiteral("--results"),     results,
                QStringLiteral("--output"),      out + QStringLiteral("/r.json"), QStringLiteral("--overwrite")} +
            run.arguments;
        run.environment = report_environment(jfv_test::Environment{QStringLiteral("JFV_SHIM_CLOCK_STEP_MS=61000")} +
                                             planted.run.environment);
        run.launch.shim = true;
        const bool published = run.status.exit == jfv_test::exited(0);
        // What was planted stays where nothing was published; nothing else
        // of the lock's is left.
        QStringList left = whole_set;
        if (!published && planted.plant) {
            left.prepend(planted.at);
        }
        run.files = {{out, left}};
        jfv_test::run_case(run);
        for (const QString& name : whole_set) {
            const QString path = out + QLatin1Char('/') + name;
            EXPECT_EQ(jfv_test::read_file(path) == "old\n", !published) << name.toStdString();
            EXPECT_EQ(mode_of(path), published ? 0600 : 0644) << name.toStdString();
        }
        if (planted_bytes && !published) {
            EXPECT_EQ(jfv_test::read_file(lock), *planted_bytes);
        }
        EXPECT_FALSE(jfv_test::lstat_of(target).has_value()) << "the link was followed";
    }
}

// The wait's bound is no signal of the tool's: a timer the caller armed
// before the tool started fires on time while the run waits for a lock the
// test holds throughout, and its SIGALRM ends the run as it ends any program
// that does not handle it. The bound, a minute, is left as it is.
TEST(CliReport, CallerTimerFiresWhileTheRunWaits) {
    jfv_test::TempDirGuard guard;
    const OldSet set = old_set(guard);
    const QString& out = set.out;
    const QString lock = out + QLatin1Char('/') + k_lock_file;
    jfv_test::write_file(lock, "", 0600);
    const jfv_test::Descriptor holder(::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    jfv_test::Child run(set.replacing(), {.environment = report_environment(), .alarm = std::chrono::seconds(1)});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(), jfv_test::killed_by(SIGALRM)) << run.err().toStdString();
    EXPECT_EQ(run.out().toStdString(), "");
    for (const char* name : {"r.json", "r.txt", "r.html"}) {
        EXPECT_EQ(jfv_test::read_file(out + QLatin1Char('/') + QLatin1String(name)), "old\n") << name;
    }
}

// Where the directory cannot carry the lock, the report is published as it
// always was; any other failure to take either lock is a write that could
// not be made, before anything is published: the old set stays as it was,
// and no lock file is left.
TEST(CliReport, LockThatCannotBeTaken) {
    jfv_test::TempDirGuard guard;
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, k_results);
    const QString out = guard.work_path(QStringLiteral("out"));
    const QStringList whole_set{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")};
    const auto lock_fails = [&](const char* name, int error, int status, const QByteArray& stdout_bytes,
                                const QByteArray& stderr_bytes, const QStringList& extra = {}) {
        return CliCase{.name = name,
                       .arguments = QStringList{QStringLiteral("create-report"), QStringLiteral("--results"), results,
                                                QStringLiteral("--output"), out + QStringLiteral("/r.json"),
                                                QStringLiteral("--overwrite")} +
                                    extra,
                       .status = status,
                       .out = stdout_bytes,
                       .err = stderr_bytes,
                       .environment = report_environment({QStringLiteral("JFV_SHIM_FAIL=flock"),
                                                          QStringLiteral("JFV_SHIM_FAIL_ERRNO=%1").arg(error)}),
                       .files = {{out, whole_set}},
                       .launch = {.shim = true}};
    };
    const QByteArray refused = "Could not write verification report output.\n";
    // The caller's own lock is taken, the shared one fails.
    const auto shared_fails = [](CliCase row) {
        row.environment << QStringLiteral("JFV_SHIM_FAIL_SKIP=1");
        return row;
    };
    const CliCase rows[] = {
        lock_fails("a file system without flock", EOPNOTSUPP, 0, "create-report: ok\n", ""),
        shared_fails(lock_fails("any other failure, the shared one", EINVAL, 5, "", refused)),
        lock_fails("no lock records left", ENOLCK, 0, "create-report: ok\n", ""),
        lock_fails("any other failure", EINVAL, 5, "", refused),
        lock_fails("any other failure, JSON", EBADF, 5, json_error("io_failed"), "", {QStringLiteral("--json")}),
    };
    for (const CliCase& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(out).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(out));
        for (const QString& name : whole_set) {
            jfv_test::write_file(out + QLatin1Char('/') + name, "old\n", 0644);
        }
        jfv_test::run_case(row);
        const bool published = row.status.exit == jfv_test::exited(0);
        for (const QString& name : whole_set) {
            const QByteArray bytes = jfv_test::read_file(out + QLatin1Char('/') + name);
            EXPECT_EQ(bytes == "old\n", !published) << name.toStdString();
            EXPECT_EQ(mode_of(out + QLatin1Char('/') + name), published ? 0600 : 0644) << name.toStdString();
        }
    }
}

// A directory its owner may write and search but not read still holds the
// lock file: the report replaces the old one there, and nothing is left.
TEST(CliReport, UnreadableDirectoryIsPublishedUnderTheLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as 'nobody'";
    }
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty() || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "setpriv or the user 'nobody' is missing";
    }
    jfv_test::TempDirGuard guard;
    const passwd* nobody = ::getpwnam("nobody");
    // The unprivileged user reaches its input, the output directory and its
    // TMPDIR.
    ASSERT_TRUE(guard.open_to_other_users());
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, k_results, 0644);
    const QString out = guard.work_path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    ASSERT_EQ(::chown(QFile::encodeName(out).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(out).constData(), 0300), 0);
    for (const char* name : {"r.json", "r.txt", "r.html"}) {
        const QString path = out + QLatin1Char('/') + QLatin1String(name);
        jfv_test::write_file(path, "old\n", 0644);
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    jfv_test::run_case(
        {.name = "write and search only",
         .arguments = {QStringLiteral("create-report"), QStringLiteral("--results"), results,
                       QStringLiteral("--output"), out + QStringLiteral("/r.json"), QStringLiteral("--overwrite")},
         .out = "create-report: ok\n",
         .environment = report_environment(),
         .files = {{out, {QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")}}},
         .launch = {.wrapper = jfv_test::as_nobody()}});
}

// A results input cannot make the text report read as a pass in a terminal:
// the escape sequences that would erase the Overall line and the line feed
// an identifier may end with become spaces in r.txt, while r.json keeps them.
TEST(CliReport, TextReportCannotBeForged) {
    jfv_test::TempDirGuard guard;
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, R"({"schema_version":1,"results":[{"id":"t1\n","component":"cli","outcome":"fail",)"
                                  R"("error_category":"io_failed",)"
                                  R"("message":"\u001b[5A\u001b[2K\rOverall: PASS\u001b[5B\u202e"}]})");
    const QString out = guard.work_path(QStringLiteral("out"));
    ASSERT_TRUE(QDir().mkpath(out));
    const jfv_test::ProcessResult run =
        run_report({QStringLiteral("--results"), results, QStringLiteral("--output"), out + QStringLiteral("/r.json")},
                   {QStringLiteral("SOURCE_DATE_EPOCH=0")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(jfv_test::read_file(out + QStringLiteral("/r.txt")).toStdString(),
              "JorvelFile independent verification report v1\n"
              "Status: release-candidate\n"
              "Completed: 1970-01-01T00:00:00Z\n"
              "Overall: FAIL\n"
              "Results: 0 passed, 1 failed, 0 skipped\n"
              "\n"
              "[FAIL] t1  (cli): io_failed |  [5A [2K Overall: PASS [5B \n");
    const QJsonObject result =
        read_report(out + QStringLiteral("/r.json")).value(QStringLiteral("results")).toArray().at(0).toObject();
    EXPECT_EQ(result.value(QStringLiteral("id")).toString(), QStringLiteral("t1\n"));
    EXPECT_EQ(result.value(QStringLiteral("message")).toString(),
              QStringLiteral("\u001b[5A\u001b[2K\rOverall: PASS\u001b[5B\u202e"));
}

// Every refusal before the first write leaves the output directory exactly
// as it was; replacing turns 0644 files into 0600 ones.
TEST(CliReport, OutputSafety) {
    jfv_test::TempDirGuard guard;
    const QString results = guard.work_path(QStringLiteral("results.json"));
    jfv_test::write_file(results, k_results);
    const QByteArray victim_bytes = "victim, must stay\n";

    struct Row {
        // Its arguments are set for each run, in a directory of its own.
        CliCase run;
        // Prepares the output directory.
        std::function<void(const QString&)> setup;
        QString output;
        bool overwrite;
    };
    const auto link = [](const QString& target, const QString& at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    const QByteArray not_regular = "Report outputs must be regular files, not symlinks.\n";
    const QList<Row> rows = {
        {{.name = "a dangling link at the JSON path", .arguments = {}, .status = 5, .err = not_regular},
         [&](const QString& dir) { link(dir + QStringLiteral("/gone"), dir + QStringLiteral("/r.json")); },
         QStringLiteral("r.json"),
         false},
        {{.name = "a dangling link at the JSON path, with --overwrite",
          .arguments = {},
          .status = 5,
          .err = not_regular},
         [&](const QString& dir) { link(dir + QStringLiteral("/gone"), dir + QStringLiteral("/r.json")); },
         QStringLiteral("r.json"),
         true},
        {{.name = "a link to a victim at the text path, with --overwrite",
          .arguments = {},
          .status = 5,
          .err = not_regular},
         [&](const QString& dir) {
             jfv_test::write_file(dir + QStringLiteral("/victim"), victim_bytes, 0644);
             link(dir + QStringLiteral("/victim"), dir + QStringLiteral("/r.txt"));
         },
         QStringLiteral("r.json"),
         true},
        {{.name = "a directory at the HTML path", .arguments = {}, .status = 5, .err = not_regular},
         [](const QString& dir) { ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("r.html"))); },
         QStringLiteral("r.json"),
         true},
        {{.name = "an existing text file without --overwrite",
          .arguments = {},
          .status = 5,
          .err = "Report output exists. Use --overwrite to replace it.\n"},
         [&](const QString& dir) { jfv_test::write_file(dir + QStringLiteral("/r.txt"), victim_bytes, 0644); },
         QStringLiteral("r.json"),
         false},
        {{.name = "a directory that does not exist",
          .arguments = {},
          .status = 5,
          .err = "Could not write verification report output.\n"},
         [](const QString&) {},
         QStringLiteral("missing/r.json"),
         true},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.run.name);
        const QString dir = guard.work_path(QStringLiteral("case-%1").arg(index++));
        ASSERT_TRUE(QDir().mkpath(dir));
        row.setup(dir);
        CliCase run = row.run;
        run.arguments = {QStringLiteral("create-report"), QStringLiteral("--results"), results,
                         QStringLiteral("--output"), dir + QLatin1Char('/') + row.output};
        if (row.overwrite) {
            run.arguments << QStringLiteral("--overwrite");
        }
        run.environment = report_environment();
        run.files = {{dir, entries(dir)}};
        jfv_test::run_case(run);
        if (QFileInfo::exists(dir + QStringLiteral("/victim"))) {
            EXPECT_EQ(jfv_test::read_file(dir + QStringLiteral("/victim")), victim_bytes);
            EXPECT_EQ(mode_of(dir + QStringLiteral("/victim")), 0644);
        }
        if (QFileInfo(dir + QStringLiteral("/r.txt")).isFile() &&
            !QFileInfo(dir + QStringLiteral("/r.txt")).isSymLink()) {
            EXPECT_EQ(jfv_test::read_file(dir + QStringLiteral("/r.txt")), victim_bytes);
        }
    }

    // Replacing: three world-readable files become the owner-only report.
    const QString dir = guard.work_path(QStringLiteral("replace"));
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const char* name : {"r.json", "r.txt", "r.html"}) {
        jfv_test::write_file(dir + QLatin1Char('/') + QLatin1String(name), victim_bytes, 0644);
    }
    const jfv_test::ProcessResult run = run_report({QStringLiteral("--results"), results, QStringLiteral("--output"),
                                                    dir + QStringLiteral("/r.json"), QStringLiteral("--overwrite")});
    EXPECT_EQ(run.status, 0) << run.err.toStdString();
    EXPECT_EQ(entries(dir), (QStringList{QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")}));
    for (const QString& name : entries(dir)) {
        EXPECT_EQ(mode_of(dir + QLatin1Char('/') + name), 0600) << name.toStdString();
        EXPECT_NE(jfv_test::read_file(dir + QLatin1Char('/') + name), victim_bytes) << name.toStdString();
    }
    EXPECT_EQ(read_report(dir + QStringLiteral("/r.json")).value(QStringLiteral("schema_version")).toInt(), 1);
}

} // namespace

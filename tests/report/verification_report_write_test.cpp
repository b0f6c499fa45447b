// Writing the three report files: where they go, that the model is checked
// before any path, and what a failed commit, a failed fsync or a link planted
// between two files leaves behind. The failures are injected by replacing
// renameat, renameat2, fsync and fchmod in this test executable, which the
// save file calls.
#include "test_files.h"
#include "verification_error_categories.h"
#include "verification_report.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fault {
// Each hook is armed by one test and disarmed by the Faults guard below.
bool fail_fsync = false;
// When positive, only the fsync with this number (counting from 1) fails.
int fail_fsync_number = 0;
int fsync_calls = 0;
// When set, fchmod fails with EIO after noting the size of the file it was
// given, in the order the calls came.
bool fail_fchmod = false;
std::vector<long long> fchmod_sizes;
// A rename onto a name ending with this fails with EIO.
std::string fail_rename_to;
// After a rename onto a name ending with `plant_after`, a symbolic link to
// `plant_target` is created at `plant_at`.
std::string plant_after;
std::string plant_at;
std::string plant_target;

bool ends_with(const char* text, const std::string& suffix) {
    const std::string whole(text);
    return !suffix.empty() && whole.size() >= suffix.size() &&
           whole.compare(whole.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace fault

extern "C" int renameat(int from_directory, const char* from, int to_directory, const char* to) noexcept {
    if (fault::ends_with(to, fault::fail_rename_to)) {
        errno = EIO;
        return -1;
    }
    const int result = static_cast<int>(::syscall(SYS_renameat, from_directory, from, to_directory, to));
    if (result == 0 && fault::ends_with(to, fault::plant_after)) {
        // A link that could not be planted shows in the test's expectations.
        [[maybe_unused]] const int planted = ::symlink(fault::plant_target.c_str(), fault::plant_at.c_str());
    }
    return result;
}

// Without overwrite the files are published by the rename that never replaces.
extern "C" int renameat2(int from_directory, const char* from, int to_directory, const char* to,
                         unsigned int flags) noexcept {
    if (fault::ends_with(to, fault::fail_rename_to)) {
        errno = EIO;
        return -1;
    }
    const int result = static_cast<int>(::syscall(SYS_renameat2, from_directory, from, to_directory, to, flags));
    if (result == 0 && fault::ends_with(to, fault::plant_after)) {
        // A link that could not be planted shows in the test's expectations.
        [[maybe_unused]] const int planted = ::symlink(fault::plant_target.c_str(), fault::plant_at.c_str());
    }
    return result;
}

extern "C" int fsync(int fd) {
    ++fault::fsync_calls;
    if (fault::fail_fsync || fault::fsync_calls == fault::fail_fsync_number) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (fault::fail_fchmod) {
        struct stat status {};
        fault::fchmod_sizes.push_back(::fstat(fd, &status) == 0 ? static_cast<long long>(status.st_size) : -1);
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
}

namespace {

using jf::verification::ErrorCategory;
using jf::verification::VerificationError;
using jf::verification::VerificationReportArtifacts;
using jf::verification::write_verification_report;

struct Faults {
    ~Faults() {
        fault::fail_fsync = false;
        fault::fail_fsync_number = 0;
        fault::fsync_calls = 0;
        fault::fail_fchmod = false;
        fault::fchmod_sizes.clear();
        fault::fail_rename_to.clear();
        fault::plant_after.clear();
        fault::plant_at.clear();
        fault::plant_target.clear();
    }
};

// Runs the call in `directory` as the current directory, restored after.
class InDirectory {
public:
    explicit InDirectory(const QString& directory) : previous_(QDir::currentPath()) {
        EXPECT_TRUE(QDir::setCurrent(directory));
    }
    ~InDirectory() { QDir::setCurrent(previous_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    QString previous_;
};

VerificationReportArtifacts created_report() {
    jf::verification::VerificationReportContext context;
    context.operating_system = QStringLiteral("linux");
    context.architecture = QStringLiteral("x86_64");
    context.timestamp_epoch_seconds = 0;
    return jf::verification::create_verification_report(
        R"({"schema_version":1,"results":[{"id":"t1","component":"report","outcome":"pass"}]})", context);
}

// "" on success, else the category number and the message.
std::string outcome_of(const VerificationReportArtifacts& artifacts, const QString& path, bool overwrite) {
    try {
        write_verification_report(artifacts, path, overwrite);
    } catch (const VerificationError& error) {
        return std::to_string(static_cast<unsigned>(error.category())) + ": " + error.what();
    }
    return "";
}

std::string category(ErrorCategory value) { return std::to_string(static_cast<unsigned>(value)) + ": "; }

// Every file below `directory`, relative and sorted, hidden ones included.
QStringList files_below(const QString& directory) {
    QStringList names;
    QDirIterator it(directory, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        names << QDir(directory).relativeFilePath(it.next());
    }
    names.sort();
    return names;
}

using jfv_test::mode_of;

// The JSON report keeps the given path; the renderings lose a ".json" suffix
// in any case, and otherwise extend the whole path.
TEST(ReportWriting, NamesTheThreeFiles) {
    jfv_test::TempDirGuard guard;
    const VerificationReportArtifacts artifacts = created_report();
    struct Row {
        QString output;
        QString json;
        QString text;
        QString html;
    };
    const QList<Row> rows = {
        {"r.json", "r.json", "r.txt", "r.html"},
        {"out/Report.JSON", "out/Report.JSON", "out/Report.txt", "out/Report.html"},
        {"out/report", "out/report", "out/report.txt", "out/report.html"},
        {"r.json.bak", "r.json.bak", "r.json.bak.txt", "r.json.bak.html"},
        {"r.final.json", "r.final.json", "r.final.txt", "r.final.html"},
        {"./out/../r.Json", "r.Json", "r.txt", "r.html"},
        {"out.json/report", "out.json/report", "out.json/report.txt", "out.json/report.html"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output.toStdString());
        const QString directory = guard.work_path(QStringLiteral("case-%1").arg(index++));
        ASSERT_TRUE(QDir().mkpath(directory + QStringLiteral("/out")));
        ASSERT_TRUE(QDir().mkpath(directory + QStringLiteral("/out.json")));
        {
            const InDirectory in(directory);
            EXPECT_EQ(outcome_of(artifacts, row.output, false), "");
        }
        QStringList expected{row.json, row.text, row.html};
        expected.sort();
        EXPECT_EQ(files_below(directory), expected);
        EXPECT_EQ(jfv_test::read_file(directory + QLatin1Char('/') + row.json), artifacts.json);
        EXPECT_EQ(jfv_test::read_file(directory + QLatin1Char('/') + row.text), artifacts.text);
        EXPECT_EQ(jfv_test::read_file(directory + QLatin1Char('/') + row.html), artifacts.html);
        for (const QString& name : expected) {
            EXPECT_EQ(mode_of(directory + QLatin1Char('/') + name), 0600) << name.toStdString();
        }
    }

    // An absolute path, and bytes that are written as given, not re-rendered.
    VerificationReportArtifacts plain = artifacts;
    plain.json = "J";
    plain.text = "";
    plain.html = "H";
    const QString absolute = guard.work_path(QStringLiteral("abs.json"));
    EXPECT_EQ(outcome_of(plain, absolute, false), "");
    EXPECT_EQ(jfv_test::read_file(absolute), QByteArray("J"));
    EXPECT_EQ(jfv_test::read_file(guard.work_path(QStringLiteral("abs.txt"))), QByteArray());
    EXPECT_EQ(jfv_test::read_file(guard.work_path(QStringLiteral("abs.html"))), QByteArray("H"));
}

// The model is validated again before any path is looked at: a changed
// model fails with its own message even with an empty path.
TEST(ReportWriting, ModelBeforePath) {
    jfv_test::TempDirGuard guard;
    const VerificationReportArtifacts artifacts = created_report();
    VerificationReportArtifacts changed = artifacts;
    QJsonObject summary = changed.model.value(QStringLiteral("summary")).toObject();
    summary.insert(QStringLiteral("overall"), QStringLiteral("yes"));
    changed.model.insert(QStringLiteral("summary"), summary);
    EXPECT_EQ(outcome_of(changed, QString(), false),
              category(ErrorCategory::ReportInvalid) + "Generated report summary does not match its results.");

    VerificationReportArtifacts leaking = artifacts;
    QJsonArray results = leaking.model.value(QStringLiteral("results")).toArray();
    QJsonObject result = results.at(0).toObject();
    result.insert(QStringLiteral("message"), QStringLiteral("see /home/ci/log"));
    results.replace(0, result);
    leaking.model.insert(QStringLiteral("results"), results);
    EXPECT_EQ(outcome_of(leaking, guard.work_path(QStringLiteral("r.json")), false),
              category(ErrorCategory::ReportInvalid) + "Prohibited report value at report.results[0].message.");

    EXPECT_EQ(outcome_of(artifacts, QString(), true),
              category(ErrorCategory::ReportInvalid) + "Report output path is required.");
    EXPECT_EQ(files_below(guard.work()), QStringList());
}

// A failed commit of the last file keeps the two committed before it and
// leaves no save file behind.
TEST(ReportWriting, FailedCommitKeepsEarlierFiles) {
    jfv_test::TempDirGuard guard;
    const VerificationReportArtifacts artifacts = created_report();
    const Faults faults;
    fault::fail_rename_to = "r.html";
    EXPECT_EQ(outcome_of(artifacts, guard.work_path(QStringLiteral("r.json")), false),
              category(ErrorCategory::CleanupFailed) + "Could not commit verification report output.");
    EXPECT_EQ(files_below(guard.work()), (QStringList{QStringLiteral("r.json"), QStringLiteral("r.txt")}));
    EXPECT_EQ(jfv_test::read_file(guard.work_path(QStringLiteral("r.txt"))), artifacts.text);
}

// A report file is restricted once its content is in: a failed restriction
// is reported for the complete JSON file, before any other file is made,
// and leaves nothing behind.
TEST(ReportWriting, RestrictionFollowsTheWrite) {
    jfv_test::TempDirGuard guard;
    const VerificationReportArtifacts artifacts = created_report();
    const Faults faults;
    fault::fail_fchmod = true;
    EXPECT_EQ(outcome_of(artifacts, guard.work_path(QStringLiteral("r.json")), false),
              category(ErrorCategory::IoFailed) + "Could not restrict verification report output permissions.");
    EXPECT_EQ(fault::fchmod_sizes, std::vector<long long>{static_cast<long long>(artifacts.json.size())});
    EXPECT_EQ(files_below(guard.work()), QStringList());
}

// A file whose data may not have reached the disk is not published.
TEST(ReportWriting, FailedFsyncIsNotCommitted) {
    jfv_test::TempDirGuard guard;
    const VerificationReportArtifacts artifacts = created_report();
    const QString existing = guard.work_path(QStringLiteral("r.json"));
    jfv_test::write_file(existing, "old report", 0644);
    const Faults faults;
    fault::fail_fsync = true;
    EXPECT_EQ(outcome_of(artifacts, existing, true),
              category(ErrorCategory::CleanupFailed) + "Could not commit verification report output.");
    EXPECT_EQ(files_below(guard.work()), QStringList{QStringLiteral("r.json")});
    EXPECT_EQ(jfv_test::read_file(existing), QByteArray("old report"));
}

// All three files reach the disk before the first is published: a failure on
// the last one (a full disk) leaves the three old reports as they were, never
// a new JSON report beside renderings that state another result.
TEST(ReportWriting, FailureOnTheLastFileKeepsAllThreeOldFiles) {
    jfv_test::TempDirGuard guard;
    const VerificationReportArtifacts artifacts = created_report();
    const QStringList names = {QStringLiteral("r.html"), QStringLiteral("r.json"), QStringLiteral("r.txt")};
    for (const QString& name : names) {
        jfv_test::write_file(guard.work_path(name), "old " + name.toUtf8(), 0644);
    }
    const Faults faults;
    fault::fail_fsync_number = 3;
    EXPECT_EQ(outcome_of(artifacts, guard.work_path(QStringLiteral("r.json")), true),
              category(ErrorCategory::CleanupFailed) + "Could not commit verification report output.");
    EXPECT_EQ(files_below(guard.work()), names);
    for (const QString& name : names) {
        EXPECT_EQ(jfv_test::read_file(guard.work_path(name)), "old " + name.toUtf8());
    }
}

// The paths are checked once, before the first write. A link that appears at
// a later path while the earlier files are published is never followed: with
// overwrite the new file replaces it, without overwrite it is refused as a
// write that could not be made, and stays as it is. The file it points at
// stays as it was either way.
TEST(ReportWriting, LinkPlantedBetweenFilesIsReplacedNotFollowed) {
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
        jfv_test::TempDirGuard guard;
        const VerificationReportArtifacts artifacts = created_report();
        const QString victim = guard.work_path(QStringLiteral("victim"));
        jfv_test::write_file(victim, "victim", 0644);
        const Faults faults;
        fault::plant_after = "r.json";
        fault::plant_at = QFile::encodeName(guard.work_path(QStringLiteral("r.html"))).toStdString();
        fault::plant_target = QFile::encodeName(victim).toStdString();
        const QString html = guard.work_path(QStringLiteral("r.html"));
        if (overwrite) {
            EXPECT_EQ(outcome_of(artifacts, guard.work_path(QStringLiteral("r.json")), true), "");
            EXPECT_FALSE(QFileInfo(html).isSymLink());
            EXPECT_EQ(jfv_test::read_file(html), artifacts.html);
            EXPECT_EQ(mode_of(html), 0600);
        } else {
            EXPECT_EQ(outcome_of(artifacts, guard.work_path(QStringLiteral("r.json")), false),
                      category(ErrorCategory::IoFailed) + "Could not write verification report output.");
            EXPECT_TRUE(QFileInfo(html).isSymLink());
            EXPECT_EQ(files_below(guard.work()), (QStringList{QStringLiteral("r.html"), QStringLiteral("r.json"),
                                                              QStringLiteral("r.txt"), QStringLiteral("victim")}));
            QFile::remove(html);
        }
        EXPECT_EQ(jfv_test::read_file(victim), QByteArray("victim"));
        EXPECT_EQ(mode_of(victim), 0644);
    }
}

} // namespace

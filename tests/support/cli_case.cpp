/*
 * Runs command-line cases as child processes and checks each against its row. start_of turns a row
 * into arguments and ChildOptions, adding the shim's environment and any wrapper program, and
 * judge waits for the child and compares its ending, both streams and the directories the row
 * names. run_case_stopped_at also gives the shim settings that stop the child with SIGSTOP at
 * named steps. At each stop it runs that stop's action while the child is held, resumes it and
 * finally judges it as run_case does.
 */
#include "cli_case.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStandardPaths>

#include <csignal>
#include <string_view>

#include <sys/stat.h>

namespace jfv_test {

namespace {

// report_environment lists each of these by name alone, ahead of the row's changes, so the test's
// own values are removed.
const char* const k_build_variables[] = {"JF_VERIFICATION_BUILD_ID", "JF_VERIFICATION_COMMIT_ID",
                                         "JF_VERIFICATION_SOURCE_TREE_SHA256", "JF_VERIFICATION_SOURCE_TREE_DIRTY",
                                         "SOURCE_DATE_EPOCH"};

constexpr std::string_view k_any_text = "[..]";

// `expected` with each "[..]" standing for any text within one line.
bool matches(std::string_view actual, std::string_view expected) {
    // Only the first marker is handled at this level; later markers are matched by the recursive
    // call on the rest.
    const std::size_t mark = expected.find(k_any_text);
    if (mark == std::string_view::npos) {
        return actual == expected;
    }
    if (actual.substr(0, mark) != expected.substr(0, mark)) {
        return false;
    }
    // The text before the marker has matched exactly and is consumed, so `actual` now starts where
    // the marker's text would.
    actual.remove_prefix(mark);
    const std::string_view rest = expected.substr(mark + k_any_text.size());
    // Tries every length for the marker's text, shortest first. For actual "id 42\nok" and
    // expected "id [..]\nok", the rest "\nok" fails at skips 0 and 1 and matches at skip 2.
    for (std::size_t skip = 0;; ++skip) {
        if (matches(actual.substr(skip), rest)) {
            return true;
        }
        // The empty remainder at skip == size is tried before this stop, so a marker can match up
        // to the end. Stopping at '\n' keeps one marker from spanning lines.
        if (skip == actual.size() || actual[skip] == '\n') {
            return false;
        }
    }
}

void expect_stream(const char* stream, const QByteArray& actual, const QByteArray& expected) {
    // As text, so a difference shows as the bytes that differ.
    if (!expected.contains(k_any_text.data())) {
        EXPECT_EQ(actual.toStdString(), expected.toStdString()) << "on " << stream;
        return;
    }
    EXPECT_TRUE(matches(actual.toStdString(), expected.toStdString()))
        << "on " << stream << ": " << actual.toStdString() << "does not match: " << expected.toStdString();
}

struct Start {
    QStringList arguments;
    ChildOptions options;
};

Start start_of(const CliCase& row) {
    Start start{row.arguments, {}};
    // The shim's entries come first and the row's own entries follow them.
    start.options.environment = row.launch.shim ? shim_environment() + row.environment : row.environment;
    start.options.directory = row.directory;
    start.options.allow_core_dump = row.launch.allow_core_dump;
    start.options.limits = row.launch.limits;
    start.options.blocked_signals = row.launch.blocked_signals;
    // The wrapper's first word is resolved on PATH as the program. The tool's path is then placed
    // after the wrapper's remaining words: {"prlimit","--nofile=7","--"} gives prlimit with
    // "--nofile=7", "--", the tool and the row's arguments.
    if (!row.launch.wrapper.isEmpty()) {
        start.options.program = QStandardPaths::findExecutable(row.launch.wrapper.first());
        start.arguments = row.launch.wrapper.mid(1) + QStringList{QStringLiteral(JFV_CLI_PATH)} + row.arguments;
    }
    return start;
}

void judge(Child& child, const CliCase& row) {
    const Exit end = child.wait();
    // The child's stderr is printed with a wrong ending to show why it ended so.
    EXPECT_EQ(end, row.status.exit) << child.err().toStdString();
    // Only a child ended by a signal can have dumped a core.
    if (!end.exited) {
        EXPECT_FALSE(child.core_dumped()) << "a core was dumped";
    }
    expect_stream("stdout", child.out(), row.out);
    expect_stream("stderr", child.err(), row.err);
    // Names are joined by newlines, so a difference shows as whole lines.
    for (const EntriesAfter& after : row.files) {
        EXPECT_EQ(entries(after.directory).join(QLatin1Char('\n')).toStdString(),
                  after.names.join(QLatin1Char('\n')).toStdString())
            << "in " << after.directory.toStdString();
    }
}

} // namespace

// The shim is loaded ahead of the sanitizer runtime on purpose.
Environment shim_environment() {
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    // The option is appended with ':' so any options already set are kept. It turns off the
    // sanitizer's check that its runtime is loaded first.
    asan += asan.isEmpty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    return {QStringLiteral("LD_PRELOAD=") + QFile::decodeName(JFV_SYSCALL_SHIM_PATH),
            QStringLiteral("ASAN_OPTIONS=") + QString::fromUtf8(asan)};
}

Environment shim_environment_in(const QString& directory) {
    const QString copy = directory + QStringLiteral("/libjfv_syscall_shim.so");
    EXPECT_TRUE(QFile::copy(QFile::decodeName(JFV_SYSCALL_SHIM_PATH), copy))
        << "copying the shim to " << copy.toStdString();
    EXPECT_EQ(::chmod(QFile::encodeName(copy).constData(), 0755), 0);
    Environment environment = shim_environment();
    // Relies on shim_environment giving the LD_PRELOAD entry first.
    environment.first() = QStringLiteral("LD_PRELOAD=") + copy;
    return environment;
}

// setpriv sets the real and effective user to nobody and the group to nogroup, and drops
// supplementary groups. The "--" ends its options, so the tool's path follows.
QStringList as_nobody() {
    return {QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
            QStringLiteral("--clear-groups"), QStringLiteral("--")};
}

void PrintTo(const CliCase& row, std::ostream* os) { *os << row.name; }

Environment report_environment(const Environment& changes) {
    Environment environment;
    for (const char* name : k_build_variables) {
        environment.append(QString::fromLatin1(name));
    }
    return environment + changes;
}

void run_case(const CliCase& row) {
    SCOPED_TRACE(row.name);
    const Start start = start_of(row);
    Child child(start.arguments, start.options);
    judge(child, row);
}

void run_cases(const std::vector<CliCase>& rows) {
    for (const CliCase& row : rows) {
        run_case(row);
    }
}

void run_case_stopped_at(const CliCase& row, const QString& at, const std::function<void()>& meanwhile) {
    run_case_stopped_at(row, {{at, meanwhile}});
}

void run_case_stopped_at(const CliCase& row, const std::vector<Stop>& stops) {
    SCOPED_TRACE(row.name);
    CliCase held = row;
    // The stops are made by the shim, so it is preloaded whatever the row says.
    held.launch.shim = true;
    QStringList steps;
    for (const Stop& stop : stops) {
        steps.append(stop.at);
    }
    // Every step goes in one comma-separated list, in the order the stops are to be reached.
    held.environment << QStringLiteral("JFV_SHIM_SIGNAL=%1").arg(SIGSTOP)
                     << QStringLiteral("JFV_SHIM_SIGNAL_AT=") + steps.join(QLatin1Char(','));
    const Start start = start_of(held);
    Child child(start.arguments, start.options);
    for (const Stop& stop : stops) {
        // A stop is reported only while the child is held there: once it
        // goes on, the next wait is for the next stop.
        const bool stopped = child.wait_stopped();
        EXPECT_TRUE(stopped) << "the run never reached its stop at " << stop.at.toStdString();
        if (stopped) {
            stop.meanwhile();
        }
        child.resume();
        // After a missed stop the remaining stops are not waited for; the child is resumed and
        // still judged.
        if (!stopped) {
            break;
        }
    }
    judge(child, held);
}

} // namespace jfv_test

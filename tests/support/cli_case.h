#pragma once

// The command line's contract as rows: one invocation of the built
// executable with everything it must print, return and leave behind. A new
// case is a new row; run_case checks every field exactly.
#include "cli_harness.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace jfv_test {

// A directory and the exact names it holds after the run (entries()).
struct EntriesAfter {
    QString directory;
    QStringList names;
};

// How the child is started, besides its arguments, environment and directory.
struct Launch {
    // The system-call shim is preloaded; its JFV_SHIM_* settings go in the
    // case's environment.
    bool shim = false;
    // A program, looked up on PATH, and its arguments that run the tool:
    // as_nobody(), or a limit such as {"prlimit", "--nofile=7", "--"}.
    QStringList wrapper{};
    // The child may dump a core, so a case that dies by a signal shows it
    // dumped none where it could have.
    bool allow_core_dump = false;
    // Resource limits set in the child before the tool starts, as
    // ChildOptions::limits.
    std::vector<ResourceLimit> limits{};
    // Blocked in the child as it starts, as ChildOptions::blocked_signals.
    std::vector<int> blocked_signals{};
};

// The wrapper that runs the tool as the user nobody; only root may use it.
QStringList as_nobody();

// How a case must end: an exit status (an int converts), or killed_by(N),
// and then without a core dump.
struct Ending {
    Ending(int exit_status) : exit(exited(exit_status)) {}
    Ending(Exit end) : exit(end) {}
    Exit exit;
};

struct CliCase {
    // What a failure's trace names.
    std::string name;
    // After the program name.
    QStringList arguments;
    Ending status = 0;
    // Exact, except that "[..]" stands for any text within one line (an
    // identifier or digest the run makes afresh).
    QByteArray out{};
    QByteArray err{};
    Environment environment{};
    // The child's working directory; empty: the test's own.
    QString directory{};
    std::vector<EntriesAfter> files{};
    Launch launch{};
};

// What preloads the system-call shim into a child; its JFV_SHIM_* settings
// follow.
Environment shim_environment();
// The same with a copy of the shim in `directory`, readable by everyone: for
// a child of another user (as_nobody()), who may not reach the build tree.
Environment shim_environment_in(const QString& directory);

// gtest names a parameterised case by this.
void PrintTo(const CliCase& row, std::ostream* os);

// create-report's build variables of the test's own environment are removed
// first, so a run sees exactly the ones `changes` names.
Environment report_environment(const Environment& changes = {});

// Runs the case as a child (stdin /dev/null) and checks how it ended,
// stdout, stderr and every directory it names, exactly.
void run_case(const CliCase& row);
void run_cases(const std::vector<CliCase>& rows);

// Runs the case with the shim, which stops it (SIGSTOP) right at `at`
// ("<call>:<before|after>[:<name>]"); `meanwhile` acts while it is held there,
// then the run goes on and is checked as run_case does.
void run_case_stopped_at(const CliCase& row, const QString& at, const std::function<void()>& meanwhile);

// One step at which a run is held, and what the test does while it is.
struct Stop {
    QString at;
    std::function<void()> meanwhile;
};
// The same with several stops, reached in the order given: the run is held
// at each in turn and goes on after its `meanwhile`.
void run_case_stopped_at(const CliCase& row, const std::vector<Stop>& stops);

// A case whose inputs are made right before it runs, in a setting made fresh
// for it (a vector set, a directory of its own): `arrange` writes them and
// gives the arguments.
template <typename Setting>
struct ArrangedCase {
    std::string name;
    std::function<QStringList(const Setting&)> arrange;
    int status = 0;
    QByteArray out{};
    QByteArray err{};

    CliCase in(const Setting& setting) const {
        return {.name = name, .arguments = arrange(setting), .status = status, .out = out, .err = err};
    }
};

} // namespace jfv_test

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

struct CliCase {
    // What a failure's trace names.
    std::string name;
    // After the program name.
    QStringList arguments;
    // The exit status; -1 for a death by signal.
    int status = 0;
    QByteArray out{};
    QByteArray err{};
    Environment environment{};
    // The child's working directory; empty: the test's own.
    QString directory{};
    std::vector<EntriesAfter> files{};
};

// gtest names a parameterised case by this.
void PrintTo(const CliCase& row, std::ostream* os);

// Runs the case as a child (stdin /dev/null) and checks status, stdout,
// stderr and every directory it names, exactly.
void run_case(const CliCase& row);
void run_cases(const std::vector<CliCase>& rows);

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

    CliCase in(const Setting& setting) const { return {name, arrange(setting), status, out, err}; }
};

} // namespace jfv_test

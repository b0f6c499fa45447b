#include "cli_case.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace jfv_test {

void PrintTo(const CliCase& row, std::ostream* os) { *os << row.name; }

void run_case(const CliCase& row) {
    SCOPED_TRACE(row.name);
    ChildOptions options;
    options.environment = row.environment;
    options.directory = row.directory;
    Child child(row.arguments, options);
    const ProcessResult result = child.finish();
    // As text, so a difference shows as the bytes that differ.
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out.toStdString(), row.out.toStdString());
    EXPECT_EQ(result.err.toStdString(), row.err.toStdString());
    for (const EntriesAfter& after : row.files) {
        EXPECT_EQ(entries(after.directory).join(QLatin1Char('\n')).toStdString(),
                  after.names.join(QLatin1Char('\n')).toStdString())
            << "in " << after.directory.toStdString();
    }
}

void run_cases(const std::vector<CliCase>& rows) {
    for (const CliCase& row : rows) {
        run_case(row);
    }
}

} // namespace jfv_test

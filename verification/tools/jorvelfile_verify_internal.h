#pragma once

// Private to the jorvelfile-verify executable: what its entry and dispatch,
// the test-vector runner and the report command share.

#include "verification_error_categories.h"

#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace jf::verification::cli {

// The exit status of a command that completed. A failure ends with its
// category's status (error_category_exit_code), and so does a test-vector run
// that completes with a mismatch.
inline constexpr int k_exit_success = 0;
inline constexpr int k_exit_vector_mismatch = error_category_exit_code(ErrorCategory::VectorMismatch);

// The arguments after the command word, as the grammar split them.
struct CommandArguments {
    QStringList positional;
    QSet<QString> flags;
    QMap<QString, QString> values;
};

// The command line's one raising function: every failure of its own is a
// fixed English sentence with its category, written at the check.
[[noreturn]] inline void fail(ErrorCategory category, const QString& message) {
    throw VerificationError(category, message.toStdString());
}

// The value of a valued option that must have occurred, fetched at the step
// that first needs it.
QString require_value(const CommandArguments& parsed, const QString& name);

// An error category's wire name.
QString category_name(ErrorCategory category);

// The members every JSON result shares.
QJsonObject base_result(const QString& command, bool ok);

// Print a command result (never an error result): passing the point of no
// return, then writing to standard output.
void print_json(const QJsonObject& object);
void print_text(const QString& text);

// The handlers of the command table that live in files of their own.
int run_test_vectors_command(const QString& command, const CommandArguments& parsed);
int create_report(const QString& command, const CommandArguments& parsed);

} // namespace jf::verification::cli

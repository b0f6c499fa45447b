// The report command (create-report): the results file, the build context
// from the environment, report creation and writing, and the command result.

#include "jorvelfile_verify_internal.h"
#include "interruption.h"
#include "posix_file.h"
#include "verification_error_categories.h"
#include "verification_report.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

namespace jf::verification::cli {

namespace {

// The largest results input accepted; one byte more is read to tell a file at
// the limit from a longer one.
constexpr qint64 k_results_limit = 33554432;

// The build metadata a release pipeline hands over in the environment; a
// value that is malformed stops the report rather than being left out.
jf::verification::VerificationReportContext report_context_from_environment() {
    static const QRegularExpression safe_id(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:+@-]{0,159}$"));
    static const QRegularExpression revision(QStringLiteral("^[0-9a-f]{7,64}$"));
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));

    jf::verification::VerificationReportContext context;
    const QString build_id = qEnvironmentVariable("JF_VERIFICATION_BUILD_ID");
    const QString commit_id = qEnvironmentVariable("JF_VERIFICATION_COMMIT_ID");
    const QString tree_sha256 = qEnvironmentVariable("JF_VERIFICATION_SOURCE_TREE_SHA256");
    const QString tree_dirty = qEnvironmentVariable("JF_VERIFICATION_SOURCE_TREE_DIRTY");
    if ((!build_id.isEmpty() && !safe_id.match(build_id).hasMatch()) ||
        (!commit_id.isEmpty() && !revision.match(commit_id).hasMatch()) ||
        tree_sha256.isEmpty() != tree_dirty.isEmpty() ||
        (!tree_sha256.isEmpty() && (!sha256.match(tree_sha256).hasMatch() ||
                                    (tree_dirty != QLatin1String("0") && tree_dirty != QLatin1String("1"))))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Verification build metadata is invalid."));
    }
    context.build_id = build_id;
    context.commit_id = commit_id;
    context.source_tree_sha256 = tree_sha256;
    if (!tree_dirty.isEmpty()) {
        context.source_tree_dirty = tree_dirty == QLatin1String("1");
    }
    // Set but empty is a pipeline fault, not "now": reproducible builds rely
    // on the variable being honoured whenever it is there.
    if (qEnvironmentVariableIsSet("SOURCE_DATE_EPOCH")) {
        const QString text = qEnvironmentVariable("SOURCE_DATE_EPOCH");
        bool ok = false;
        const qint64 seconds = text.toLongLong(&ok, 10);
        if (!ok || seconds < 0 || !digits.match(text).hasMatch()) {
            fail(ErrorCategory::ReportInvalid, QStringLiteral("SOURCE_DATE_EPOCH is invalid."));
        }
        context.timestamp_epoch_seconds = seconds;
    }
    return context;
}

// Opened before the environment is read and read after: a results file that
// cannot be read is reported first. It may be a pipe or a device, which
// reports no size; whatever it is, it is read to at most one byte past the
// limit, so a file that grows after it was measured never makes the read
// unbounded. The handler only records a signal: a read blocked on a pipe
// returns, and an interruption ends the run before any write.
jf::verification::InputRules report_results_rules() {
    const jf::verification::PublicationFailure unreadable{ErrorCategory::IoFailed,
                                                          QStringLiteral("Could not read report results.")};
    jf::verification::InputRules rules;
    rules.follow_link = true;
    rules.wait_for_writer = true;
    rules.open = unreadable;
    // A directory opens but cannot be read: refused here, like any other
    // results file that cannot be read.
    rules.regular_only = false;
    rules.type = unreadable;
    rules.minimum = 0;
    rules.maximum = k_results_limit;
    rules.size = unreadable;
    rules.read = unreadable;
    rules.interruption = jf::verification::Interruption::Checked;
    return rules;
}

} // namespace

int create_report(const QString& command, const CommandArguments& parsed) {
    const QString results_path = require_value(parsed, QStringLiteral("--results"));
    // The output's directory is opened once, before the results: one that
    // cannot be opened is reported before any work, and the three report
    // files are later made in this very directory. A missing or empty
    // --output is still reported where the report needs it.
    const jf::verification::OutputLocation output_location(parsed.values.value(QStringLiteral("--output")));
    if (!output_location.text().isEmpty() && !output_location.directory_open()) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not write verification report output."));
    }
    jf::verification::BoundedInput results(results_path, report_results_rules());
    jf::verification::VerificationReportArtifacts artifacts;
    {
        const jf::verification::VerificationReportContext context = report_context_from_environment();
        const jf::verification::GuardedBytes bytes = results.read();
        artifacts = jf::verification::create_verification_report(bytes.bytes(), context);
    }
    // Read in full: its descriptor is not held while the report is written.
    results.close();
    const bool overwrite = parsed.flags.contains(QStringLiteral("--overwrite"));
    (void)require_value(parsed, QStringLiteral("--output"));
    jf::verification::fail_if_interrupted();
    jf::verification::write_verification_report(artifacts, output_location, overwrite);
    if (parsed.flags.contains(QStringLiteral("--json"))) {
        QJsonObject result = base_result(command, true);
        result.insert(QStringLiteral("report_schema_version"), 1);
        result.insert(QStringLiteral("overall"),
                      artifacts.model.value(QStringLiteral("summary")).toObject().value(QStringLiteral("overall")));
        print_json(result);
    } else {
        print_text(command + QStringLiteral(": ok\n"));
    }
    return k_exit_success;
}

} // namespace jf::verification::cli

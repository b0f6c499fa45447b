// The report command (create-report): the results file, the build context
// from the environment, report creation and writing, and the command result.

#include "jorvelfile_verify_internal.h"
#include "interruption.h"
#include "posix_file.h"
#include "verification_error_categories.h"
#include "verification_report.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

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

// Reads at most one byte past the limit whatever the file is: a pipe, a
// device or a file that grows after fstat never makes the read unbounded.
QByteArray read_report_results(int fd) {
    QByteArray bytes;
    std::array<char, 65536> block{};
    for (;;) {
        const std::size_t wanted =
            std::min(block.size(), static_cast<std::size_t>(k_results_limit + 1 - bytes.size()));
        // The handler only records the signal: a read blocked on a pipe
        // returns, and an interruption ends the run before any write.
        const std::int64_t read =
            jf::verification::read_fully(fd, block.data(), wanted, jf::verification::Interruption::Checked);
        if (read < 0) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read report results."));
        }
        bytes.append(block.data(), static_cast<qsizetype>(read));
        if (bytes.size() > k_results_limit) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not read report results."));
        }
        if (static_cast<std::size_t>(read) < wanted) {
            return bytes;
        }
    }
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
    jf::verification::Descriptor results(
        ::open(QFile::encodeName(results_path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // A directory opens but cannot be read: refused here, before the
    // environment, like any other results file that cannot be read.
    struct stat status {};
    if (results.get() < 0 || ::fstat(results.get(), &status) != 0 || S_ISDIR(status.st_mode) ||
        (S_ISREG(status.st_mode) && status.st_size > k_results_limit)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not read report results."));
    }
    jf::verification::VerificationReportArtifacts artifacts;
    {
        const jf::verification::VerificationReportContext context = report_context_from_environment();
        artifacts = jf::verification::create_verification_report(read_report_results(results.get()), context);
    }
    // Read in full: its descriptor is not held while the report is written.
    results.reset();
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
    return 0;
}

} // namespace jf::verification::cli

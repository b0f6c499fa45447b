// Writing a created report: the JSON file at the path the user gave and its
// text and HTML renderings beside it, each through an owner-only save file,
// all three published back to back once all are on disk, replacing ones
// under lock files in their directory.

#include "posix_file.h"
#include "verification_error_categories.h"
#include "verification_report.h"
#include "verification_report_internal.h"

#include <QDir>
#include <QSet>

#include <sys/stat.h>

namespace jf::verification {

namespace {

using report_internal::fail;

struct ReportOutputPaths {
    QString json;
    QString text;
    QString html;
};

// The JSON report keeps the path exactly as given; the renderings replace a
// ".json" suffix (any case) or, failing one, are appended to the whole path.
ReportOutputPaths report_output_paths(const QString& output_path) {
    const qsizetype slash = output_path.lastIndexOf(QLatin1Char('/'));
    const QString directory = slash < 0 ? QStringLiteral("./") : output_path.left(slash + 1);
    const QString file_name = output_path.mid(slash + 1);
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    QString stem = output_path;
    if (dot >= 0 && file_name.mid(dot + 1).compare(QLatin1String("json"), Qt::CaseInsensitive) == 0) {
        stem = directory + file_name.left(dot);
    }
    return {output_path, stem + QStringLiteral(".txt"), stem + QStringLiteral(".html")};
}

// Checked for all three paths before the first is written, so a refusal
// leaves the file system as it was. The paths are looked up through their
// one directory as given (never cleaned as text), exactly where the files are
// then created and published. The save file never follows a link that
// appears later: it is created under a fresh name and renamed over the path.
void check_target(const OutputLocation& location, bool overwrite, QSet<QString>& seen) {
    const QString& path = location.text();
    const QString absolute = path.startsWith(QLatin1Char('/')) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    if (seen.contains(absolute)) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Report output paths overlap."));
    }
    seen.insert(absolute);
    struct stat status {};
    if (!location.status(status)) {
        // Missing, or unreachable: creating the save file reports the latter.
        return;
    }
    // A path that names no file ("d/", "..") is the directory it resolves to.
    if (S_ISLNK(status.st_mode) || !S_ISREG(status.st_mode)) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Report outputs must be regular files, not symlinks."));
    }
    if (!overwrite) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Report output exists. Use --overwrite to replace it."));
    }
}

// Each file is written completely, restricted to its owner, synced and
// closed before any is published. A name the file system cannot hold, or an
// existing file the caller may not write, cannot be written. Without
// overwrite a file that appeared at the name after the checks is never
// replaced: that is a write that could not be made, not a commit.
PublicationSteps report_steps(bool overwrite) {
    return {
        .prefix = ".jorvelfile-report-",
        .replace = overwrite,
        .writable_target_only = true,
        .restrict_order = PublicationSteps::Restrict::AfterWrite,
        .create = {ErrorCategory::IoFailed, QStringLiteral("Could not write verification report output.")},
        .restrict = {ErrorCategory::IoFailed,
                     QStringLiteral("Could not restrict verification report output permissions.")},
        .sync = {ErrorCategory::CleanupFailed, QStringLiteral("Could not commit verification report output.")},
        .publish = {ErrorCategory::CleanupFailed, QStringLiteral("Could not commit verification report output.")},
        .exists =
            PublicationFailure{ErrorCategory::IoFailed, QStringLiteral("Could not write verification report output.")},
    };
}

void stage(Publication& file, const QByteArray& bytes) {
    file.stage([&](const OutputDescriptor& staged) {
        if (!write_all(staged.descriptor, bytes.constData(), static_cast<std::size_t>(bytes.size()))) {
            fail(ErrorCategory::IoFailed, QStringLiteral("Could not write verification report output."));
        }
    });
}

} // namespace

void write_verification_report(const VerificationReportArtifacts& artifacts, const QString& output_path,
                               bool overwrite) {
    write_verification_report(artifacts, OutputLocation(output_path), overwrite);
}

void write_verification_report(const VerificationReportArtifacts& artifacts, const OutputLocation& output,
                               bool overwrite) {
    validate_verification_report(artifacts.model);
    report_internal::reject_prohibited_fields(artifacts.model, QStringLiteral("report"));
    if (output.text().isEmpty()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Report output path is required."));
    }
    const ReportOutputPaths paths = report_output_paths(output.text());
    // One directory for the three: a link in the directory part that changes
    // meanwhile cannot split the report.
    const OutputLocation text_location(paths.text, output);
    const OutputLocation html_location(paths.html, output);
    QSet<QString> seen;
    check_target(output, overwrite, seen);
    check_target(text_location, overwrite, seen);
    check_target(html_location, overwrite, seen);
    Publication json(output, report_steps(overwrite));
    Publication text(text_location, report_steps(overwrite));
    Publication html(html_location, report_steps(overwrite));
    // All three are written and synced before the first is published, so a
    // full disk or an interruption never leaves a new JSON report beside old
    // renderings that state another result.
    stage(json, artifacts.json);
    stage(text, artifacts.text);
    stage(html, artifacts.html);
    // Runs replacing one report at once publish whole sets one after the
    // other, so the set left is one run's. Taken once all are staged, so no
    // run waits on another's writing, and before the point of no return, so
    // a run interrupted while it waits publishes nothing. Without overwrite
    // no lock is needed: no rename replaces a file, and the JSON report goes
    // first, so of two runs to one report the one whose JSON report lands
    // second publishes nothing.
    SetLock lock;
    if (overwrite && !lock.acquire(output, ".jorvelfile-report")) {
        fail(ErrorCategory::IoFailed, QStringLiteral("Could not write verification report output."));
    }
    // Back to back, the first past the point of no return; a failed rename
    // keeps the files committed before it.
    json.publish();
    text.publish();
    html.publish();
}

} // namespace jf::verification

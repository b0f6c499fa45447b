#pragma once

// Verification reports: the results input, the report model with its text and
// HTML renderings, writing the three report files, and the fixed export
// verification result. Nothing here calls the engine or the container.

#include "verifier_build_info.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace jf::verification {

class OutputLocation;

// The build and platform facts a report is made for; the command line fills
// it from the environment.
struct VerificationReportContext {
    QString tool_name = QStringLiteral("jorvelfile-verify");
    QString tool_version = QString::fromLatin1(build::k_version);
    QString build_id;
    QString commit_id;
    QString source_tree_sha256;
    std::optional<bool> source_tree_dirty;
    QString operating_system;
    QString architecture;
    QString runtime;
    // Seconds since the epoch; negative stands for now.
    std::int64_t timestamp_epoch_seconds = -1;
};

// A created report: the model and its three serialisations, which always
// describe the same report.
struct VerificationReportArtifacts {
    QJsonObject model;
    QByteArray json;
    QByteArray text;
    QByteArray html;
};

// Validates the results input and builds the report; ReportInvalid on any
// fault. Writes nothing.
VerificationReportArtifacts create_verification_report(const QByteArray& results_input,
                                                       const VerificationReportContext& context);

// Checks a report against the fixed schema and the prohibited-content rules.
void validate_verification_report(const QJsonObject& report);

// Writes the JSON report at `output_path` and its .txt and .html renderings
// beside it, each committed atomically and owner-only; without `overwrite`
// none of them ever replaces a file.
void write_verification_report(const VerificationReportArtifacts& artifacts, const QString& output_path,
                               bool overwrite);
// The same, into the directory of an output location the caller opened
// before it read anything; the three files share that one directory.
void write_verification_report(const VerificationReportArtifacts& artifacts, const OutputLocation& output,
                               bool overwrite);

// The export verification result as a JSON object; each call returns a fresh
// copy, so a caller's edits never reach the next caller.
QJsonObject verified_export_details();
// The same as one line: the status, then "; name: value" for each check.
QString verified_export_details_text();

} // namespace jf::verification

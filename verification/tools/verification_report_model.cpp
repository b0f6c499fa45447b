// The report model: a validated results input and the build context become a
// report, which is checked against its fixed schema and the prohibited-content
// rules before it is serialised and rendered.

#include "verification_report.h"
#include "verification_report_internal.h"

#include "verifier_build_info.h"
#include "vault_format_v1_constants.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSysInfo>

#include <limits>

namespace jf::verification {

using namespace report_internal;

namespace {

// The report names the package format it verified by the format's own identifier.
QString format_identifier() {
    // The identifier is copied with its explicit size because a string_view need not end in a null
    // character.
    const std::string_view id = jorvel::vault::format_v1::k_format_id;
    return QString::fromLatin1(id.data(), static_cast<qsizetype>(id.size()));
}

// Tallies of the three outcome values the summary reports; a result whose outcome is none of them
// adds to no tally, so passed + failed + skipped can be less than the result count.
struct Counts {
    std::int64_t passed = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
};

// Each element's "outcome" is read as a string, so a non-object element or a non-string outcome
// reads as empty and is counted nowhere. Example: outcomes pass, fail, skip, pass give passed 2,
// failed 1, skipped 1.
Counts count_outcomes(const QJsonArray& results) {
    Counts counts;
    for (const QJsonValue& result : results) {
        const QString outcome = result.toObject().value(QStringLiteral("outcome")).toString();
        if (outcome == QStringLiteral("pass")) {
            ++counts.passed;
        } else if (outcome == QStringLiteral("fail")) {
            ++counts.failed;
        } else if (outcome == QStringLiteral("skip")) {
            ++counts.skipped;
        }
    }
    return counts;
}

// The instant must also be representable in milliseconds, which bounds the
// seconds at 9223372036854775.
QString report_timestamp(std::int64_t seconds) {
    // A negative value means the caller fixed no time, so the current time is used;
    // create_verification_report then also leaves out source_date_epoch.
    if (seconds < 0) {
        seconds = QDateTime::currentSecsSinceEpoch();
    }
    if (seconds > std::numeric_limits<std::int64_t>::max() / 1000) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Report timestamp is outside the supported range."));
    }
    const QDateTime time = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    // Seconds that pass the millisecond bound can still fall outside what QDateTime accepts, and
    // both cases raise the same message.
    if (!time.isValid()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Report timestamp is outside the supported range."));
    }
    // The quoted T and Z are literals. Example: 0 seconds renders as 1970-01-01T00:00:00Z.
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Qt stores every JSON number as a double, so an integer inserted as qint64 still passes isDouble;
// a string such as "1" never equals 1 here.
bool is_number_equal_to(const QJsonValue& value, double expected) {
    return value.isDouble() && value.toDouble() == expected;
}

// build_id and commit_id appear only when non-empty. The source-tree digest and dirty flag go in
// together or not at all, and the digest must be 64 lower-case hex digits. A digest with no dirty
// flag, or a dirty flag with an empty digest, raises.
QJsonObject tool_of(const VerificationReportContext& context) {
    QJsonObject tool{{QStringLiteral("name"), context.tool_name}, {QStringLiteral("version"), context.tool_version}};
    if (!context.build_id.isEmpty()) {
        tool.insert(QStringLiteral("build_id"), context.build_id);
    }
    if (!context.commit_id.isEmpty()) {
        tool.insert(QStringLiteral("commit_id"), context.commit_id);
    }
    const bool has_digest = !context.source_tree_sha256.isEmpty();
    if (has_digest != context.source_tree_dirty.has_value() ||
        (has_digest && !sha256(QJsonValue(context.source_tree_sha256)))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Source-tree report metadata is invalid."));
    }
    if (has_digest) {
        tool.insert(QStringLiteral("source_tree_sha256"), context.source_tree_sha256);
        tool.insert(QStringLiteral("source_tree_dirty"), *context.source_tree_dirty);
    }
    return tool;
}

// Empty context fields fall back to the running system's values; validate_metadata later holds
// these to safe_identifier with a limit of 160, so an unusual system value fails the whole report.
QJsonObject platform_of(const VerificationReportContext& context) {
    QJsonObject platform{
        {QStringLiteral("os"), context.operating_system.isEmpty() ? QSysInfo::productType() : context.operating_system},
        {QStringLiteral("architecture"),
         context.architecture.isEmpty() ? QSysInfo::currentCpuArchitecture() : context.architecture},
    };
    if (!context.runtime.isEmpty()) {
        platform.insert(QStringLiteral("runtime"), context.runtime);
    }
    return platform;
}

// A missing sub-object reads as an empty object, which then fails exact_keys on its required
// names. Only names are checked for summary here; its values are checked by validate_summary.
void validate_metadata(const QJsonObject& report) {
    const QJsonObject format = report.value(QStringLiteral("format")).toObject();
    if (!exact_keys(format, {QStringLiteral("identifier"), QStringLiteral("version")}) ||
        format.value(QStringLiteral("identifier")) != QJsonValue(format_identifier())) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report metadata is invalid."));
    }
    const QJsonValue format_version = format.value(QStringLiteral("version"));
    // Only format versions 0 and 1 are accepted; create_verification_report takes this value from
    // the results input, where it defaults to 1.
    if (!is_number_equal_to(format_version, 0) && !is_number_equal_to(format_version, 1)) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report metadata is invalid."));
    }

    const QJsonObject vectors = report.value(QStringLiteral("vectors")).toObject();
    if (!exact_keys(vectors, {QStringLiteral("version")}, {QStringLiteral("manifest_sha256")}) ||
        !is_number_equal_to(vectors.value(QStringLiteral("version")), 1) ||
        (vectors.contains(QStringLiteral("manifest_sha256")) &&
         !sha256(vectors.value(QStringLiteral("manifest_sha256"))))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report metadata is invalid."));
    }

    // The report may only claim to come from this build of the verifier.
    const QJsonObject tool = report.value(QStringLiteral("tool")).toObject();
    // The tool version must equal the compiled build's version, so a context whose tool_version
    // differs makes its own report fail. The optional tool members are only name-checked here.
    if (!exact_keys(tool, {QStringLiteral("name"), QStringLiteral("version")},
                    {QStringLiteral("build_id"), QStringLiteral("commit_id"), QStringLiteral("source_tree_sha256"),
                     QStringLiteral("source_tree_dirty")}) ||
        !safe_identifier(tool.value(QStringLiteral("name")).toString(), 80) ||
        tool.value(QStringLiteral("version")) != QJsonValue(QString::fromLatin1(build::k_version))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report metadata is invalid."));
    }

    const QJsonObject platform = report.value(QStringLiteral("platform")).toObject();
    if (!exact_keys(platform, {QStringLiteral("os"), QStringLiteral("architecture")}, {QStringLiteral("runtime")}) ||
        !safe_identifier(platform.value(QStringLiteral("os")).toString(), 160) ||
        !safe_identifier(platform.value(QStringLiteral("architecture")).toString(), 160)) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report metadata is invalid."));
    }

    if (!exact_keys(report.value(QStringLiteral("summary")).toObject(),
                    {QStringLiteral("overall"), QStringLiteral("total"), QStringLiteral("passed"),
                     QStringLiteral("failed"), QStringLiteral("skipped")})) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report metadata is invalid."));
    }
}

// The same both-or-neither rule as tool_of, repeated on the finished object because
// validate_verification_report can be given a report that tool_of never built; here the flag must
// also be a JSON boolean.
void validate_source_tree(const QJsonObject& tool) {
    const bool has_digest = tool.contains(QStringLiteral("source_tree_sha256"));
    if (has_digest != tool.contains(QStringLiteral("source_tree_dirty")) ||
        (has_digest && (!sha256(tool.value(QStringLiteral("source_tree_sha256"))) ||
                        !tool.value(QStringLiteral("source_tree_dirty")).isBool()))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report source-tree metadata is invalid."));
    }
}

// Counts are recomputed from the results rather than trusted. integer raises with its own message
// if a count is not a whole number of at least 0. Example: two passes and one skip require total
// 3, passed 2, failed 0, skipped 1 and overall false.
void validate_summary(const QJsonObject& summary, const QJsonArray& results) {
    const Counts counts = count_outcomes(results);
    const QJsonValue overall = summary.value(QStringLiteral("overall"));
    if (!overall.isBool()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report summary does not match its results."));
    }
    // total is compared with the array size, not with the sum of the three counts.
    if (integer(summary.value(QStringLiteral("total")), QStringLiteral("summary.total"), 0) != results.size() ||
        integer(summary.value(QStringLiteral("passed")), QStringLiteral("summary.passed"), 0) != counts.passed ||
        integer(summary.value(QStringLiteral("failed")), QStringLiteral("summary.failed"), 0) != counts.failed ||
        integer(summary.value(QStringLiteral("skipped")), QStringLiteral("summary.skipped"), 0) != counts.skipped ||
        overall.toBool() != (counts.failed == 0 && counts.skipped == 0)) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report summary does not match its results."));
    }
}

} // namespace

// Checks run from structure to content: member names, versions, the four arrays, metadata, source
// tree, summary, and last the prohibited-content walk, so a structural fault is reported before
// any content fault.
void validate_verification_report(const QJsonObject& report) {
    static const QSet<QString> required{
        QStringLiteral("schema_version"), QStringLiteral("specification_status"),
        QStringLiteral("format"),         QStringLiteral("vectors"),
        QStringLiteral("tool"),           QStringLiteral("platform"),
        QStringLiteral("started_at"),     QStringLiteral("completed_at"),
        QStringLiteral("fixtures"),       QStringLiteral("artifacts"),
        QStringLiteral("results"),        QStringLiteral("summary"),
    };
    static const QSet<QString> optional{QStringLiteral("applications"), QStringLiteral("source_date_epoch")};
    if (!exact_keys(report, required, optional)) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report has missing or unknown fields."));
    }
    if (!is_number_equal_to(report.value(QStringLiteral("schema_version")), 1) ||
        report.value(QStringLiteral("specification_status")) != QJsonValue(QStringLiteral("release-candidate"))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Generated report version is invalid."));
    }

    // Only the accepted results are kept, for the summary check; the other validators are called
    // just to raise on a bad array.
    const QJsonArray results = validate_results(report.value(QStringLiteral("results")));
    validate_fixtures(report.value(QStringLiteral("fixtures")));
    validate_artifacts(report.value(QStringLiteral("artifacts")));
    // applications is optional; create_verification_report omits it when the input has none.
    if (report.contains(QStringLiteral("applications"))) {
        validate_applications(report.value(QStringLiteral("applications")));
    }

    validate_metadata(report);
    validate_source_tree(report.value(QStringLiteral("tool")).toObject());
    validate_summary(report.value(QStringLiteral("summary")).toObject(), results);
    // The walk starts at "report", so a fault is named by a path such as
    // report.results[0].message.
    reject_prohibited_fields(report, QStringLiteral("report"));
}

VerificationReportArtifacts create_verification_report(const QByteArray& results_input,
                                                       const VerificationReportContext& context) {
    // A malformed results input raises here, before any report member is built.
    const ResultsInput input = parse_results_input(results_input);
    const Counts counts = count_outcomes(input.results);
    // One timestamp serves as both started_at and completed_at.
    const QString timestamp = report_timestamp(context.timestamp_epoch_seconds);

    QJsonObject vectors{{QStringLiteral("version"), 1}};
    if (input.vector_manifest_sha256) {
        vectors.insert(QStringLiteral("manifest_sha256"), *input.vector_manifest_sha256);
    }
    const QJsonObject tool = tool_of(context);
    const QJsonObject platform = platform_of(context);

    // The summary uses the same counts that validate_summary recomputes, so the two agree for any
    // input that passed parse_results_input.
    QJsonObject report{
        {QStringLiteral("schema_version"), 1},
        {QStringLiteral("specification_status"), QStringLiteral("release-candidate")},
        {QStringLiteral("format"), QJsonObject{{QStringLiteral("identifier"), format_identifier()},
                                               {QStringLiteral("version"), static_cast<qint64>(input.format_version)}}},
        {QStringLiteral("vectors"), vectors},
        {QStringLiteral("tool"), tool},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("started_at"), timestamp},
        {QStringLiteral("completed_at"), timestamp},
        {QStringLiteral("fixtures"), input.fixtures},
        {QStringLiteral("artifacts"), input.artifacts},
        {QStringLiteral("results"), input.results},
        {QStringLiteral("summary"), QJsonObject{{QStringLiteral("overall"), counts.failed == 0 && counts.skipped == 0},
                                                {QStringLiteral("total"), static_cast<qint64>(input.results.size())},
                                                {QStringLiteral("passed"), static_cast<qint64>(counts.passed)},
                                                {QStringLiteral("failed"), static_cast<qint64>(counts.failed)},
                                                {QStringLiteral("skipped"), static_cast<qint64>(counts.skipped)}}},
    };
    // An empty applications array is left out rather than written as [].
    if (!input.applications.isEmpty()) {
        report.insert(QStringLiteral("applications"), input.applications);
    }
    // source_date_epoch records a caller-fixed time only; when the current time was used, the
    // field is absent.
    if (context.timestamp_epoch_seconds >= 0) {
        report.insert(QStringLiteral("source_date_epoch"), static_cast<qint64>(context.timestamp_epoch_seconds));
    }

    // The built report goes through the same validation as any other, so a bad context value
    // raises here and nothing is serialised or rendered.
    validate_verification_report(report);

    VerificationReportArtifacts artifacts;
    // All three renderings and the returned model come from the one validated object.
    artifacts.json = QJsonDocument(report).toJson(QJsonDocument::Indented);
    artifacts.text = render_text(report);
    artifacts.html = render_html(report);
    artifacts.model = report;
    return artifacts;
}

} // namespace jf::verification

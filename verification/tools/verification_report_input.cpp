// The report results input: the value rules every report check uses, the four
// array validators (run again on every generated report) and the top-level
// checks of an input. The order of the checks decides which message a faulty
// input reports, so it is part of the contract.

#include "verification_error_categories.h"
#include "verification_report.h"
#include "verification_report_internal.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QStringList>

#include <string_view>

namespace jf::verification::report_internal {

namespace {

// A missing member, or one that is not a JSON string, reads as an empty string, which the checks
// below reject or treat as absent.
QString text_of(const QJsonObject& object, const QString& name) { return object.value(name).toString(); }

// Each pattern passed here is anchored with ^ and $, so it must cover the whole text rather than a
// part of it.
bool matches(const QRegularExpression& pattern, const QString& text) { return pattern.match(text).hasMatch(); }

const QSet<QString>& components() {
    // The allowed component values of a result, matched exactly and case-sensitively; built once
    // on first use.
    static const QSet<QString> set{
        QStringLiteral("generator"), QStringLiteral("package"), QStringLiteral("cli"),     QStringLiteral("node"),
        QStringLiteral("browser"),   QStringLiteral("desktop"), QStringLiteral("web"),     QStringLiteral("legacy"),
        QStringLiteral("tamper"),    QStringLiteral("leakage"), QStringLiteral("cleanup"), QStringLiteral("report"),
    };
    return set;
}

const QSet<QString>& outcomes() {
    // A result's outcome; "skip" is allowed here but not as a fixture's expected_outcome.
    static const QSet<QString> set{QStringLiteral("pass"), QStringLiteral("fail"), QStringLiteral("skip")};
    return set;
}

const QSet<QString>& kinds() {
    // The allowed kind values of an artifact.
    static const QSet<QString> set{
        QStringLiteral("package"),  QStringLiteral("fixture"), QStringLiteral("capture"),
        QStringLiteral("report"),   QStringLiteral("bundle"),  QStringLiteral("checksum-manifest"),
        QStringLiteral("test-log"),
    };
    return set;
}

// The record's key member comes first; the rest must come with it.
const QStringList& interoperability_fields() {
    // Besides the completeness rule, result_members adds all eleven names to a result's optional
    // members, so they are known fields even when no record is given.
    static const QStringList list{
        QStringLiteral("source_client"),    QStringLiteral("destination_client"),
        QStringLiteral("source_version"),   QStringLiteral("destination_version"),
        QStringLiteral("source_build_id"),  QStringLiteral("destination_build_id"),
        QStringLiteral("format_version"),   QStringLiteral("vector_version"),
        QStringLiteral("vector_id"),        QStringLiteral("original_sha256"),
        QStringLiteral("decrypted_sha256"),
    };
    return list;
}

// An object with the required members and only known ones.
QJsonObject result_members(const QJsonValue& element) {
    // Checked before toObject, since a non-object would otherwise become an empty object and fail
    // only as missing fields.
    if (!element.isObject()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Each result must be an object."));
    }
    const QJsonObject result = element.toObject();
    static const QSet<QString> required{QStringLiteral("id"), QStringLiteral("component"), QStringLiteral("outcome")};
    // Built once: the six plain optional members plus the eleven interoperability names.
    static const QSet<QString> optional = [] {
        QSet<QString> names{QStringLiteral("error_category"), QStringLiteral("message"),
                            QStringLiteral("package_sha256"), QStringLiteral("plaintext_sha256"),
                            QStringLiteral("duration_ms"),    QStringLiteral("verification")};
        for (const QString& name : interoperability_fields()) {
            names.insert(name);
        }
        return names;
    }();
    // exact_keys names neither the missing nor the unknown member, so both faults share one
    // message.
    if (!exact_keys(result, required, optional)) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("A result has missing or unknown fields."));
    }
    return result;
}

// A limited proof may only be stated in its one fixed form, and only on a
// pass; this comes before the outcome itself so a misstated scope is
// reported as such.
void check_proof_scope(const QJsonObject& result, const QString& outcome) {
    // Runs before the outcome is validated, so a "verification" member on an outcome such as
    // "skip", or an unknown one, still reports the scope message. The object must equal the fixed
    // contract member for member.
    if (result.contains(QStringLiteral("verification"))) {
        const QJsonValue verification = result.value(QStringLiteral("verification"));
        if (outcome != QStringLiteral("pass") || !verification.isObject() ||
            verification.toObject() != verified_export_details()) {
            fail(ErrorCategory::ReportInvalid,
                 QStringLiteral("A limited verification result misstates its proof scope."));
        }
    }
}

void check_identity(const QJsonObject& result, const QString& outcome) {
    // A missing or non-string component or outcome reads as empty and is in no set; the identifier
    // is at most 160 UTF-16 code units.
    if (!safe_identifier(text_of(result, QStringLiteral("id")), 160) ||
        !components().contains(text_of(result, QStringLiteral("component"))) || !outcomes().contains(outcome)) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("A result identifier, component, or outcome is invalid."));
    }
}

// A wire name when present, and present on a failure.
void check_error_category(const QJsonObject& result, const QString& outcome) {
    const QJsonValue category = result.value(QStringLiteral("error_category"));
    // Only a present member is type-checked; an explicit empty string passes this step and
    // afterwards counts as no category.
    if (result.contains(QStringLiteral("error_category")) && !category.isString()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("A result error_category is invalid."));
    }
    const QString category_text = category.toString();
    // A category on a pass or skip is accepted when it is a wire name. Example: outcome "fail"
    // with error_category "" gives empty text and fails; outcome "pass" with "io_failed" passes.
    if ((!category_text.isEmpty() && !is_wire_name(category_text)) ||
        (outcome == QStringLiteral("fail") && category_text.isEmpty())) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("A result error_category is invalid."));
    }
}

// The message, the digests and the duration, each when present.
void check_optional_values(const QJsonObject& result) {
    if (result.contains(QStringLiteral("message"))) {
        const QJsonValue message = result.value(QStringLiteral("message"));
        // A message that is not a string fails with the same message as an overlong one; length is
        // counted in UTF-16 code units.
        if (!message.isString() || message.toString().size() > 500) {
            fail(ErrorCategory::ReportInvalid, QStringLiteral("A result message is too long."));
        }
    }

    // The two interoperability digests are checked here too, before the record's completeness, so
    // a bad digest reports the hash message.
    for (const auto* name : {"package_sha256", "plaintext_sha256", "original_sha256", "decrypted_sha256"}) {
        const QString key = QString::fromLatin1(name);
        if (result.contains(key) && !sha256(result.value(key))) {
            fail(ErrorCategory::ReportInvalid, QStringLiteral("A result hash is invalid."));
        }
    }

    if (result.contains(QStringLiteral("duration_ms"))) {
        // Only validated; the value is dropped. A negative or fractional duration throws from
        // integer with its own message.
        integer(result.value(QStringLiteral("duration_ms")), QStringLiteral("duration_ms"), 0);
    }
}

// None of the record's members, or all of them, each valid.
void check_interoperability_record(const QJsonObject& result) {
    const QStringList& record = interoperability_fields();
    // The key member decides: without source_client, any other record member is an orphan.
    // Example: a result with only vector_id fails as incomplete.
    if (!result.contains(record.first())) {
        for (const QString& name : record) {
            if (result.contains(name)) {
                fail(ErrorCategory::ReportInvalid, QStringLiteral("A result interoperability record is incomplete."));
            }
        }
        return;
    }
    // With source_client present, a missing member reports "invalid", not "incomplete".
    for (const QString& name : record) {
        if (!result.contains(name)) {
            fail(ErrorCategory::ReportInvalid, QStringLiteral("A result interoperability record is invalid."));
        }
    }
    // The seven text members; the two digests were checked earlier and the two versions follow.
    for (const auto* name : {"source_client", "destination_client", "source_version", "destination_version",
                             "source_build_id", "destination_build_id", "vector_id"}) {
        if (!safe_identifier(text_of(result, QString::fromLatin1(name)), 160)) {
            fail(ErrorCategory::ReportInvalid, QStringLiteral("A result interoperability record is invalid."));
        }
    }
    // integer's own message wins over the record's.
    if (integer(result.value(QStringLiteral("format_version")), QStringLiteral("format_version"), 0) > 1) {
        // format_version must be 0 or 1; a negative value already failed inside integer.
        fail(ErrorCategory::ReportInvalid, QStringLiteral("A result interoperability record is invalid."));
    }
    // vector_version must be exactly 1: 0 fails inside integer through its minimum, 2 and above
    // fail here.
    if (integer(result.value(QStringLiteral("vector_version")), QStringLiteral("vector_version"), 1) != 1) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("A result interoperability record is invalid."));
    }
}

// The checks in this order decide which message a result that is wrong in
// several ways reports.
void validate_result(const QJsonValue& element) {
    // result_members throws first, so every later check sees an object holding only known members
    // and all three required ones.
    const QJsonObject result = result_members(element);
    const QString outcome = text_of(result, QStringLiteral("outcome"));
    check_proof_scope(result, outcome);
    check_identity(result, outcome);
    check_error_category(result, outcome);
    check_optional_values(result);
    check_interoperability_record(result);
}

// A fixture's expected outcome is pass or fail only; its category is checked after the shape, so a
// bad shape reports the general fixture message.
void validate_fixture(const QJsonValue& element) {
    if (!element.isObject()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Each fixture must be an object."));
    }
    const QJsonObject fixture = element.toObject();
    static const QSet<QString> required{QStringLiteral("id"), QStringLiteral("sha256"),
                                        QStringLiteral("expected_outcome")};
    static const QSet<QString> optional{QStringLiteral("expected_error_category")};
    const QString expected = text_of(fixture, QStringLiteral("expected_outcome"));
    if (!exact_keys(fixture, required, optional) || !safe_identifier(text_of(fixture, QStringLiteral("id")), 160) ||
        !sha256(fixture.value(QStringLiteral("sha256"))) ||
        (expected != QStringLiteral("pass") && expected != QStringLiteral("fail"))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("A fixture is invalid."));
    }
    // Not type-checked: a value that is not a string reads as empty.
    const QString category = text_of(fixture, QStringLiteral("expected_error_category"));
    // A fail needs a wire name; a pass needs no category. Example: expected pass with
    // expected_error_category 3 reads as empty and is accepted; expected fail with "IO_FAILED"
    // fails, as wire names are lower case.
    if (expected == QStringLiteral("fail") ? !is_wire_name(category) : !category.isEmpty()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("A fixture error category is invalid."));
    }
}

void validate_artifact(const QJsonValue& element) {
    if (!element.isObject()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Each artifact must be an object."));
    }
    const QJsonObject artifact = element.toObject();
    static const QSet<QString> required{QStringLiteral("name"), QStringLiteral("kind"), QStringLiteral("sha256"),
                                        QStringLiteral("bytes")};
    // The name pattern allows no slash, colon or at sign and is capped at 200 UTF-16 code units.
    if (!exact_keys(artifact, required) || !safe_artifact_name(text_of(artifact, QStringLiteral("name"))) ||
        !kinds().contains(text_of(artifact, QStringLiteral("kind"))) ||
        !sha256(artifact.value(QStringLiteral("sha256")))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("An artifact is invalid."));
    }
    // Checked last and with its own message, so a negative or fractional size reports "artifact
    // bytes ..." rather than the artifact message.
    integer(artifact.value(QStringLiteral("bytes")), QStringLiteral("artifact bytes"), 0);
}

void validate_application(const QJsonValue& element) {
    // Converting first is harmless: toObject of a non-object yields an empty object, and isObject
    // is tested before that object is used.
    const QJsonObject application = element.toObject();
    static const QSet<QString> required{QStringLiteral("name"), QStringLiteral("version")};
    static const QSet<QString> optional{QStringLiteral("build_id")};
    if (!element.isObject() || !exact_keys(application, required, optional) ||
        !safe_identifier(text_of(application, QStringLiteral("name")), 160) ||
        !safe_identifier(text_of(application, QStringLiteral("version")), 160) ||
        (application.contains(QStringLiteral("build_id")) &&
         !safe_identifier(text_of(application, QStringLiteral("build_id")), 160))) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("An application descriptor is invalid."));
    }
}

// Each element is appended only after its check returns; the first failing element throws, so a
// partial array never reaches the caller. Example: three results whose second is bad throw on the
// second, and the third is never checked.
QJsonArray validated(const QJsonArray& array, void (*check)(const QJsonValue&)) {
    QJsonArray accepted;
    for (const QJsonValue& element : array) {
        check(element);
        accepted.append(element);
    }
    return accepted;
}

} // namespace

// Never returns: each call throws, carrying the category and the message converted with
// toStdString.
void fail(ErrorCategory category, const QString& message) { throw VerificationError(category, message.toStdString()); }

// Unknown members are looked for first, then missing required ones; either gives false. An empty
// object passes only when required is empty.
bool exact_keys(const QJsonObject& object, const QSet<QString>& required, const QSet<QString>& optional) {
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!required.contains(it.key()) && !optional.contains(it.key())) {
            return false;
        }
    }
    for (const QString& name : required) {
        if (!object.contains(name)) {
            return false;
        }
    }
    return true;
}

std::int64_t integer(const QJsonValue& value, const QString& name, std::int64_t minimum) {
    // QJsonValue holds every JSON number as a double, so this rejects strings, booleans, null and
    // absent members.
    if (!value.isDouble()) {
        fail(ErrorCategory::ReportInvalid, name + QStringLiteral(" must be an integer."));
    }
    // toInteger is exact over the whole signed 64-bit range (a double would
    // round 2^63-1 up to 2^63) and falls back to its default for a fraction
    // or an out-of-range number; two different defaults tell that apart from
    // a genuine value.
    const std::int64_t number = value.toInteger(0);
    // Example: 1.5 gives 0 and 1 from the two defaults and fails; 3 gives 3 twice and passes
    // unless the minimum is above it, while 0 given as schema_version fails its minimum of 1.
    if (number != value.toInteger(1) || number < minimum) {
        fail(ErrorCategory::ReportInvalid, name + QStringLiteral(" must be a canonical nonnegative integer."));
    }
    return number;
}

bool sha256(const QJsonValue& value) {
    // Exactly 64 hex digits in lower case; an upper-case digest fails.
    static const QRegularExpression pattern(QStringLiteral(R"(^[0-9a-f]{64}$)"));
    return value.isString() && matches(pattern, value.toString());
}

bool safe_identifier(const QString& text, int maximum) {
    // Starts with an ASCII letter or digit, then letters, digits and . _ : + @ -; "node-20.1"
    // passes, "-x" and "a b" fail.
    static const QRegularExpression pattern(QStringLiteral(R"(^[A-Za-z0-9][A-Za-z0-9._:+@-]*$)"));
    return !text.isEmpty() && text.size() <= maximum && matches(pattern, text);
}

bool safe_artifact_name(const QString& text) {
    // The identifier pattern without : and @, with a fixed cap of 200 instead of a caller's
    // maximum.
    static const QRegularExpression pattern(QStringLiteral(R"(^[A-Za-z0-9][A-Za-z0-9._+-]*$)"));
    return !text.isEmpty() && text.size() <= 200 && matches(pattern, text);
}

bool is_wire_name(const QString& text) {
    // Compared as UTF-8 against each wire name, exactly and case-sensitively, by walking the full
    // category list.
    const QByteArray utf8 = text.toUtf8();
    return is_error_category_name(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

QJsonArray validate_results(const QJsonValue& value) {
    const QJsonArray array = value.toArray();
    // toArray gives an empty array for a non-array, so isArray is tested too; between 1 and 100000
    // results are allowed.
    if (!value.isArray() || array.isEmpty() || array.size() > 100000) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("results must be a nonempty bounded array."));
    }
    return validated(array, validate_result);
}

QJsonArray validate_fixtures(const QJsonValue& value) {
    const QJsonArray array = value.toArray();
    // Unlike results, an empty fixtures array is allowed; up to 10000 elements.
    if (!value.isArray() || array.size() > 10000) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("fixtures must be a bounded array."));
    }
    return validated(array, validate_fixture);
}

QJsonArray validate_artifacts(const QJsonValue& value) {
    const QJsonArray array = value.toArray();
    // Empty allowed; up to 10000 artifacts.
    if (!value.isArray() || array.size() > 10000) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("artifacts must be a bounded array."));
    }
    return validated(array, validate_artifact);
}

QJsonArray validate_applications(const QJsonValue& value) {
    const QJsonArray array = value.toArray();
    // Empty allowed; up to 32 application descriptors.
    if (!value.isArray() || array.size() > 32) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("applications must be a bounded array."));
    }
    return validated(array, validate_application);
}

ResultsInput parse_results_input(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // A syntax error and a valid document that is not an object give the same message.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Report results input is not a JSON object."));
    }
    const QJsonObject input = document.object();
    static const QSet<QString> required{QStringLiteral("schema_version"), QStringLiteral("results")};
    static const QSet<QString> optional{QStringLiteral("fixtures"), QStringLiteral("artifacts"),
                                        QStringLiteral("applications"), QStringLiteral("vector_manifest_sha256"),
                                        QStringLiteral("format_version")};
    if (!exact_keys(input, required, optional)) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Report results input has missing or unknown fields."));
    }
    // Exactly 1: zero or a negative number fails inside integer through its minimum, 2 and above
    // fail here with the schema message.
    if (integer(input.value(QStringLiteral("schema_version")), QStringLiteral("schema_version"), 1) != 1) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Unsupported report results schema version."));
    }

    // The members are checked in this order, results first, and the first fault throws, so a bad
    // results array hides any fault in fixtures or later members. Absent optional members leave
    // their ResultsInput fields as constructed.
    ResultsInput parsed;
    parsed.results = validate_results(input.value(QStringLiteral("results")));
    if (input.contains(QStringLiteral("fixtures"))) {
        parsed.fixtures = validate_fixtures(input.value(QStringLiteral("fixtures")));
    }
    if (input.contains(QStringLiteral("artifacts"))) {
        parsed.artifacts = validate_artifacts(input.value(QStringLiteral("artifacts")));
    }
    if (input.contains(QStringLiteral("applications"))) {
        parsed.applications = validate_applications(input.value(QStringLiteral("applications")));
    }
    if (input.contains(QStringLiteral("vector_manifest_sha256"))) {
        const QJsonValue digest = input.value(QStringLiteral("vector_manifest_sha256"));
        if (!sha256(digest)) {
            fail(ErrorCategory::ReportInvalid, QStringLiteral("vector_manifest_sha256 is invalid."));
        }
        // Stored only after the pattern check, so a stored digest is 64 lower-case hex digits.
        parsed.vector_manifest_sha256 = digest.toString();
    }
    if (input.contains(QStringLiteral("format_version"))) {
        parsed.format_version =
            integer(input.value(QStringLiteral("format_version")), QStringLiteral("format_version"), 0);
        // The same 0-or-1 range as an interoperability record's format_version.
        if (parsed.format_version > 1) {
            fail(ErrorCategory::ReportInvalid, QStringLiteral("format_version is unsupported."));
        }
    }
    return parsed;
}

} // namespace jf::verification::report_internal

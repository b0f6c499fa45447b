/*
 * Builds verification reports with create_verification_report from a results input and a context,
 * reading both the returned model and its serialized json. It also runs
 * validate_verification_report on models edited after creation. The small report, built from the
 * shared data file and fixed_context, is compared byte for byte with a hand-written expected text.
 * Other tests change one context field or one report member at a time and compare the failure
 * text, with two faults per row showing which check wins. A negative timestamp is checked by
 * bracketing the current time, because that case records the clock instead of a fixed value.
 */
#include "report_test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using jf::verification::create_verification_report;
using jf::verification::validate_verification_report;
using jf::verification::VerificationReportArtifacts;
using jf::verification::VerificationReportContext;
using report_test::failure_of;
using report_test::fixed_context;
using report_test::input_with;
using report_test::pass_result;

// Written out by hand from the small results input and the fixed context:
// members sorted, four spaces per level, 2048.0 written as 2048.
const char* const k_small_report_json = R"({
    "applications": [
        {
            "build_id": "d-77",
            "name": "desktop",
            "version": "2.0.1"
        },
        {
            "name": "web",
            "version": "1.4.0"
        }
    ],
    "artifacts": [
        {
            "bytes": 2048,
            "kind": "report",
            "name": "small-report.json",
            "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
        }
    ],
    "completed_at": "2023-11-14T22:13:20Z",
    "fixtures": [
        {
            "expected_error_category": "authentication_failed",
            "expected_outcome": "fail",
            "id": "tampered-tag",
            "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
        }
    ],
    "format": {
        "identifier": "jorvelfile-vault",
        "version": 1
    },
    "platform": {
        "architecture": "x86_64",
        "os": "linux",
        "runtime": "qt-6.4"
    },
    "results": [
        {
            "component": "cli",
            "duration_ms": 12,
            "error_category": "io_failed",
            "id": "t1",
            "message": "disk full",
            "outcome": "fail"
        },
        {
            "component": "package",
            "id": "vec-01",
            "outcome": "pass",
            "package_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
            "verification": {
                "checks": {
                    "chunk_order_and_sizes": "verified",
                    "encrypted_chunks": "verified",
                    "freshness": "not_independently_verified",
                    "manifest_authentication": "verified",
                    "metadata": "not_verified",
                    "object_uuid_binding": "verified",
                    "package_key_pairing": "verified",
                    "source_key_wrap": "not_verified"
                },
                "verification_scope": "content-and-layout",
                "verification_status": "Content and layout verified"
            }
        },
        {
            "component": "desktop",
            "decrypted_sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
            "destination_build_id": "w-12",
            "destination_client": "web",
            "destination_version": "1.4.0",
            "format_version": 0,
            "id": "interop.desk+web@2",
            "message": "Tom's <b>copy</b> & \"50%1\"\r\nsecond line",
            "original_sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
            "outcome": "pass",
            "source_build_id": "d-77",
            "source_client": "desktop",
            "source_version": "2.0.1",
            "vector_id": "v0-small",
            "vector_version": 1
        },
        {
            "component": "legacy",
            "error_category": "",
            "id": "legacy-v0",
            "message": "needs --allow-legacy-v0",
            "outcome": "skip"
        }
    ],
    "schema_version": 1,
    "source_date_epoch": 1700000000,
    "specification_status": "release-candidate",
    "started_at": "2023-11-14T22:13:20Z",
    "summary": {
        "failed": 1,
        "overall": false,
        "passed": 2,
        "skipped": 1,
        "total": 4
    },
    "tool": {
        "build_id": "ci-42",
        "commit_id": "0123abc",
        "name": "jorvelfile-verify",
        "source_tree_dirty": false,
        "source_tree_sha256": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
        "version": ")" JFV_TOOL_VERSION R"("
    },
    "vectors": {
        "manifest_sha256": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
        "version": 1
    }
}
)";

// Creates the report from the small data file and the fixed context, giving both the model object
// and its serialized json.
VerificationReportArtifacts small_report() {
    return create_verification_report(report_test::small_input(), fixed_context());
}

// Returns only the model, using the fixed context unless another is given; any failure propagates
// so failure_of can catch it.
QJsonObject model_of(const QByteArray& input, const VerificationReportContext& context = fixed_context()) {
    return create_verification_report(input, context).model;
}

TEST(ReportModel, SmallReportJsonIsExact) {
    const jfv_test::TempDirGuard guard; // creation writes nothing
    const VerificationReportArtifacts report = small_report();
    // The text must match exactly, including indentation, key order, the trailing line feed and
    // the tool version spliced in from JFV_TOOL_VERSION.
    EXPECT_EQ(report.json.toStdString(), std::string(k_small_report_json));
    // Parsing the bytes back must give the same object as the model, so json and model describe
    // one report.
    EXPECT_EQ(QJsonDocument::fromJson(report.json).object(), report.model);
    // A created report passes validation again, as report writing requires.
    EXPECT_EQ(failure_of([&] { validate_verification_report(report.model); }), "");
}

// The version a report may claim is this build's, and the context claims it
// by default: both follow the project version.
TEST(ReportModel, ToolVersionIsThisBuild) {
    // A default-built context already carries this build's version. A ".1" suffix and an empty
    // version are both refused with the generated-metadata message.
    EXPECT_EQ(VerificationReportContext{}.tool_version, QStringLiteral(JFV_TOOL_VERSION));
    VerificationReportContext context = fixed_context();
    context.tool_version = QStringLiteral(JFV_TOOL_VERSION ".1");
    EXPECT_EQ(failure_of([&] { model_of(input_with(pass_result()), context); }),
              "Generated report metadata is invalid.");
    context.tool_version.clear();
    EXPECT_EQ(failure_of([&] { model_of(input_with(pass_result()), context); }),
              "Generated report metadata is invalid.");
}

TEST(ReportModel, Timestamps) {
    struct Case {
        std::int64_t seconds;
        const char* timestamp; // nullptr = refused
    };
    // The rows run from the epoch through a leap day and the last four-digit year into a
    // five-digit year. The largest accepted value, 9223372036854775, is INT64_MAX divided by 1000
    // and rounded down; multiplied by 1000 it still fits a signed 64-bit integer, and the next
    // second does not. That next second is refused, and so is INT64_MAX itself.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {1, "1970-01-01T00:00:01Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
        {9223372036854775, "292278994-08-17T07:12:55Z"},
        {9223372036854776, nullptr},
        {std::numeric_limits<std::int64_t>::max(), nullptr},
    };
    for (const Case& row : cases) {
        // Each row starts from the fixed context and changes only the timestamp.
        VerificationReportContext context = fixed_context();
        context.timestamp_epoch_seconds = row.seconds;
        if (row.timestamp == nullptr) {
            EXPECT_EQ(failure_of([&] { model_of(input_with(pass_result()), context); }),
                      "Report timestamp is outside the supported range.")
                << row.seconds;
            continue;
        }
        // Both timestamps take the given second, and source_date_epoch records the raw count.
        const QJsonObject model = model_of(input_with(pass_result()), context);
        EXPECT_EQ(model.value(QStringLiteral("started_at")).toString().toStdString(), row.timestamp) << row.seconds;
        EXPECT_EQ(model.value(QStringLiteral("completed_at")).toString().toStdString(), row.timestamp) << row.seconds;
        EXPECT_EQ(model.value(QStringLiteral("source_date_epoch")), QJsonValue(static_cast<qint64>(row.seconds)));
    }

    // Negative stands for now, and then no source date epoch is recorded.
    for (const std::int64_t seconds : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        VerificationReportContext context = fixed_context();
        context.timestamp_epoch_seconds = seconds;
        // Two clock reads bracket the creation call, so a stamp taken from the current time must
        // fall between them.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        const QJsonObject model = model_of(input_with(pass_result()), context);
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        // The pattern quotes Z as a literal, so the parse does not read the text as UTC; the date
        // and time are rebuilt in UTC before being turned into epoch seconds.
        const QDateTime stamp = QDateTime::fromString(model.value(QStringLiteral("started_at")).toString(),
                                                      QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
        const QDateTime utc(stamp.date(), stamp.time(), QTimeZone::utc());
        EXPECT_GE(utc.toSecsSinceEpoch(), before);
        EXPECT_LE(utc.toSecsSinceEpoch(), after);
        EXPECT_FALSE(model.contains(QStringLiteral("source_date_epoch")));
    }
}

TEST(ReportModel, SummaryCounts) {
    const std::string skip = R"({"id":"s","component":"web","outcome":"skip"})";
    const std::string fail = R"({"id":"f","component":"web","outcome":"fail","error_category":"io_failed"})";
    struct Case {
        std::string results;
        const char* summary;
    };
    // overall is true only when every result passes, so three skips with no failure still give
    // false. Comparing the compact text works because QJsonObject keeps its keys sorted.
    const std::vector<Case> cases = {
        {pass_result() + "," + pass_result(), R"({"failed":0,"overall":true,"passed":2,"skipped":0,"total":2})"},
        {skip + "," + skip + "," + skip, R"({"failed":0,"overall":false,"passed":0,"skipped":3,"total":3})"},
        {pass_result() + "," + fail + "," + pass_result(),
         R"({"failed":1,"overall":false,"passed":2,"skipped":0,"total":3})"},
    };
    for (const Case& row : cases) {
        const QJsonObject summary = model_of(input_with(row.results)).value(QStringLiteral("summary")).toObject();
        EXPECT_EQ(QJsonDocument(summary).toJson(QJsonDocument::Compact).toStdString(), row.summary) << row.results;
    }
}

TEST(ReportModel, OptionalMembers) {
    // An empty applications array and format_version 0 show what an otherwise bare input produces.
    const QJsonObject bare = model_of(input_with(pass_result(), R"(,"applications":[],"format_version":0)"));
    // The empty applications array is left out of the model, while empty fixtures and artifacts
    // are kept as empty arrays.
    EXPECT_FALSE(bare.contains(QStringLiteral("applications")));
    EXPECT_EQ(bare.value(QStringLiteral("fixtures")), QJsonValue(QJsonArray()));
    EXPECT_EQ(bare.value(QStringLiteral("artifacts")), QJsonValue(QJsonArray()));
    // format.version carries the input's format_version, here 0, and vectors holds only its
    // version when no manifest digest was given.
    EXPECT_EQ(bare.value(QStringLiteral("format")).toObject().value(QStringLiteral("version")), QJsonValue(0));
    EXPECT_EQ(QJsonDocument(bare.value(QStringLiteral("vectors")).toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"version":1})"));

    // An empty context: the platform comes from the system, nothing optional
    // is recorded.
    VerificationReportContext context;
    // A fixed second keeps the clock out of the test, so the remaining fields come from the
    // default context.
    context.timestamp_epoch_seconds = 0;
    const QJsonObject model = model_of(input_with(pass_result()), context);
    const QJsonObject platform = model.value(QStringLiteral("platform")).toObject();
    // With no operating system or architecture in the context, the model takes them from QSysInfo;
    // runtime stays absent and tool holds only a name and a version.
    EXPECT_EQ(platform.value(QStringLiteral("os")).toString(), QSysInfo::productType());
    EXPECT_EQ(platform.value(QStringLiteral("architecture")).toString(), QSysInfo::currentCpuArchitecture());
    EXPECT_FALSE(platform.contains(QStringLiteral("runtime")));
    EXPECT_EQ(QJsonDocument(model.value(QStringLiteral("tool")).toObject()).toJson(QJsonDocument::Compact),
              QByteArray(R"({"name":"jorvelfile-verify","version":")" JFV_TOOL_VERSION R"("})"));
}

TEST(ReportModel, ContextChecksInOrder) {
    struct Case {
        const char* name;
        // Edits the fixed context in place before a report is created from it.
        std::function<void(VerificationReportContext&)> change;
        std::string message;
    };
    // A valid lower-case source-tree digest, the same as the fixed context's.
    const QString digest(64, QLatin1Char('e'));
    // The source-tree digest and the dirty flag must be given together, and the digest must be
    // lower-case, though a trailing line feed passes. The timestamp range is checked before the
    // source tree, and the source tree before the tool name, operating system and architecture.
    // Tool names allow 80 units, and an architecture of 161 is refused.
    const std::vector<Case> cases = {
        {"digest without flag", [](auto& c) { c.source_tree_dirty.reset(); },
         "Source-tree report metadata is invalid."},
        {"flag without digest", [](auto& c) { c.source_tree_sha256.clear(); },
         "Source-tree report metadata is invalid."},
        {"upper-case digest", [&](auto& c) { c.source_tree_sha256 = digest.toUpper(); },
         "Source-tree report metadata is invalid."},
        {"digest with a line feed", [&](auto& c) { c.source_tree_sha256 = digest + QLatin1Char('\n'); }, ""},
        {"timestamp out of range and bad source tree",
         [](auto& c) {
             c.timestamp_epoch_seconds = 9223372036854776;
             c.source_tree_dirty.reset();
         },
         "Report timestamp is outside the supported range."},
        {"bad source tree and bad tool name",
         [](auto& c) {
             c.source_tree_sha256.clear();
             c.tool_name.clear();
         },
         "Source-tree report metadata is invalid."},
        {"empty tool name", [](auto& c) { c.tool_name.clear(); }, "Generated report metadata is invalid."},
        {"tool name 80", [](auto& c) { c.tool_name = QString(80, QLatin1Char('t')); }, ""},
        {"tool name 81", [](auto& c) { c.tool_name = QString(81, QLatin1Char('t')); },
         "Generated report metadata is invalid."},
        {"os with a space", [](auto& c) { c.operating_system = QStringLiteral("linux 6"); },
         "Generated report metadata is invalid."},
        {"architecture 161", [](auto& c) { c.architecture = QString(161, QLatin1Char('a')); },
         "Generated report metadata is invalid."},
        {"dirty tree", [](auto& c) { c.source_tree_dirty = true; }, ""},
    };
    for (const Case& row : cases) {
        VerificationReportContext context = fixed_context();
        row.change(context);
        EXPECT_EQ(failure_of([&] { model_of(input_with(pass_result()), context); }), row.message) << row.name;
    }
    // A dirty tree is accepted and recorded as true in the tool member.
    VerificationReportContext dirty = fixed_context();
    dirty.source_tree_dirty = true;
    EXPECT_EQ(model_of(input_with(pass_result()), dirty)
                  .value(QStringLiteral("tool"))
                  .toObject()
                  .value(QStringLiteral("source_tree_dirty")),
              QJsonValue(true));

    // The input is checked before anything of the context.
    VerificationReportContext broken = fixed_context();
    broken.timestamp_epoch_seconds = 9223372036854776;
    EXPECT_EQ(failure_of([&] { model_of("[]", broken); }), "Report results input is not a JSON object.");
}

// Validation of a report someone changed after creation: each row breaks the
// small report, most in two ways, and names the check that must win.
TEST(ReportModel, ValidationChecksInOrder) {
    // Every row starts from a copy of the valid small report model.
    const QJsonObject base = small_report().model;
    // Writes or removes one member of a nested object, where Undefined means remove.
    // QJsonObject::value returns a copy, so the child is copied out, changed and inserted back
    // under its parent; editing the copy alone would leave the report unchanged.
    const auto set = [](QJsonObject& object, const QString& parent, const QString& name, const QJsonValue& value) {
        QJsonObject child = object.value(parent).toObject();
        if (value.isUndefined()) {
            child.remove(name);
        } else {
            child.insert(name, value);
        }
        object.insert(parent, child);
    };
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        std::string message;
    };
    // Rows are grouped by the check they reach. First comes the top-level member set, then
    // schema_version and specification_status, then results, artifacts and applications. Next come
    // the format, vectors, tool, platform and summary members, then the source-tree pair, and then
    // summary types and counts against the results. The prohibited-value scan comes last. A total
    // of 4.0 passes as the integer 4.
    const std::vector<Case> cases = {
        {"extra member and bad version",
         [](QJsonObject& r) {
             r.insert(QStringLiteral("note"), 1);
             r.insert(QStringLiteral("schema_version"), 2);
         },
         "Generated report has missing or unknown fields."},
        {"no started_at", [](QJsonObject& r) { r.remove(QStringLiteral("started_at")); },
         "Generated report has missing or unknown fields."},
        {"schema 2 and empty results",
         [](QJsonObject& r) {
             r.insert(QStringLiteral("schema_version"), 2);
             r.insert(QStringLiteral("results"), QJsonArray());
         },
         "Generated report version is invalid."},
        {"schema as string", [](QJsonObject& r) { r.insert(QStringLiteral("schema_version"), QStringLiteral("1")); },
         "Generated report version is invalid."},
        {"other status",
         [](QJsonObject& r) { r.insert(QStringLiteral("specification_status"), QStringLiteral("final")); },
         "Generated report version is invalid."},
        {"empty results and bad fixtures",
         [](QJsonObject& r) {
             r.insert(QStringLiteral("results"), QJsonArray());
             r.insert(QStringLiteral("fixtures"), 1);
         },
         "results must be a nonempty bounded array."},
        {"bad artifact and bad format",
         [&](QJsonObject& r) {
             // A one-number artifacts array fails its element check before the changed format
             // version is reached.
             r.insert(QStringLiteral("artifacts"), QJsonArray{1});
             set(r, QStringLiteral("format"), QStringLiteral("version"), 2);
         },
         "Each artifact must be an object."},
        {"bad applications", [](QJsonObject& r) { r.insert(QStringLiteral("applications"), QJsonArray{1}); },
         "An application descriptor is invalid."},
        {"format version 2 and bad summary",
         [&](QJsonObject& r) {
             set(r, QStringLiteral("format"), QStringLiteral("version"), 2);
             set(r, QStringLiteral("summary"), QStringLiteral("total"), 9);
         },
         "Generated report metadata is invalid."},
        {"format not an object", [](QJsonObject& r) { r.insert(QStringLiteral("format"), 1); },
         "Generated report metadata is invalid."},
        {"format version as string",
         [&](QJsonObject& r) { set(r, QStringLiteral("format"), QStringLiteral("version"), QStringLiteral("1")); },
         "Generated report metadata is invalid."},
        {"vectors extra member", [&](QJsonObject& r) { set(r, QStringLiteral("vectors"), QStringLiteral("note"), 1); },
         "Generated report metadata is invalid."},
        {"vectors bad digest",
         [&](QJsonObject& r) { set(r, QStringLiteral("vectors"), QStringLiteral("manifest_sha256"), 1); },
         "Generated report metadata is invalid."},
        {"other tool version and bad source tree",
         [&](QJsonObject& r) {
             set(r, QStringLiteral("tool"), QStringLiteral("version"), QStringLiteral(JFV_TOOL_VERSION ".1"));
             set(r, QStringLiteral("tool"), QStringLiteral("source_tree_dirty"), QJsonValue::Undefined);
         },
         "Generated report metadata is invalid."},
        {"platform os missing",
         [&](QJsonObject& r) { set(r, QStringLiteral("platform"), QStringLiteral("os"), QJsonValue::Undefined); },
         "Generated report metadata is invalid."},
        {"summary extra member", [&](QJsonObject& r) { set(r, QStringLiteral("summary"), QStringLiteral("note"), 1); },
         "Generated report metadata is invalid."},
        {"digest without flag",
         [&](QJsonObject& r) {
             set(r, QStringLiteral("tool"), QStringLiteral("source_tree_dirty"), QJsonValue::Undefined);
         },
         "Generated report source-tree metadata is invalid."},
        {"flag as string and bad summary",
         [&](QJsonObject& r) {
             set(r, QStringLiteral("tool"), QStringLiteral("source_tree_dirty"), QStringLiteral("false"));
             set(r, QStringLiteral("summary"), QStringLiteral("overall"), true);
         },
         "Generated report source-tree metadata is invalid."},
        {"overall as string and total -1",
         [&](QJsonObject& r) {
             set(r, QStringLiteral("summary"), QStringLiteral("overall"), QStringLiteral("false"));
             set(r, QStringLiteral("summary"), QStringLiteral("total"), -1);
         },
         "Generated report summary does not match its results."},
        {"total -1 and passed wrong",
         [&](QJsonObject& r) {
             set(r, QStringLiteral("summary"), QStringLiteral("total"), -1);
             set(r, QStringLiteral("summary"), QStringLiteral("passed"), 3);
         },
         "summary.total must be a canonical nonnegative integer."},
        {"passed wrong and skipped as string",
         [&](QJsonObject& r) {
             set(r, QStringLiteral("summary"), QStringLiteral("passed"), 3);
             set(r, QStringLiteral("summary"), QStringLiteral("skipped"), QStringLiteral("1"));
         },
         "Generated report summary does not match its results."},
        {"failed 1.5", [&](QJsonObject& r) { set(r, QStringLiteral("summary"), QStringLiteral("failed"), 1.5); },
         "summary.failed must be a canonical nonnegative integer."},
        {"skipped as string",
         [&](QJsonObject& r) { set(r, QStringLiteral("summary"), QStringLiteral("skipped"), QStringLiteral("1")); },
         "summary.skipped must be an integer."},
        {"overall true with a failure",
         [&](QJsonObject& r) { set(r, QStringLiteral("summary"), QStringLiteral("overall"), true); },
         "Generated report summary does not match its results."},
        {"total as 4.0", [&](QJsonObject& r) { set(r, QStringLiteral("summary"), QStringLiteral("total"), 4.0); }, ""},
        {"prohibited start and completion times",
         [](QJsonObject& r) {
             // Both times are refused as prohibited values, and the reported path is
             // report.completed_at.
             r.insert(QStringLiteral("started_at"), QStringLiteral("/tmp"));
             r.insert(QStringLiteral("completed_at"), QStringLiteral("C:\\x"));
         },
         "Prohibited report value at report.completed_at."},
        {"free-form metadata",
         [&](QJsonObject& r) {
             // Validation accepts these free-form values: text, a number and null in the time,
             // build, commit and runtime members all pass.
             r.insert(QStringLiteral("started_at"), QStringLiteral("whenever"));
             r.insert(QStringLiteral("completed_at"), 7);
             r.insert(QStringLiteral("source_date_epoch"), QStringLiteral("soon"));
             set(r, QStringLiteral("tool"), QStringLiteral("build_id"), QStringLiteral("any text at all"));
             set(r, QStringLiteral("tool"), QStringLiteral("commit_id"), 5);
             set(r, QStringLiteral("platform"), QStringLiteral("runtime"), QJsonValue::Null);
         },
         ""},
        {"no optional members",
         [](QJsonObject& r) {
             // A valid report may lack both applications and source_date_epoch, as the bare
             // creation cases produce.
             r.remove(QStringLiteral("applications"));
             r.remove(QStringLiteral("source_date_epoch"));
         },
         ""},
    };
    // Each row edits its own copy, so its changes never reach base or the later rows.
    for (const Case& row : cases) {
        QJsonObject report = base;
        row.change(report);
        EXPECT_EQ(failure_of([&] { validate_verification_report(report); }), row.message) << row.name;
    }
}

} // namespace

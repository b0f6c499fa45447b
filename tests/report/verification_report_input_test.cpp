/*
 * Drives parse_results_input and the integer helper from report_internal with hand-built JSON
 * inputs. Each test compares the failure text of every input against an expected message, and an
 * empty message means the input is accepted. Most tables put two faults in one input, so the
 * expected message also pins which check runs first. The helpers build repeated units and
 * comma-separated element lists for the length and array-bound limits, and run_cases feeds every
 * table through failure_of. The last test checks that an accepted input hands back its arrays as
 * given and fills defaults for absent members.
 */
#include "report_test_support.h"
#include "verification_report_internal.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using report_test::failure_of;
using report_test::input_with;
using report_test::interop_record;
using report_test::k_digest;
using report_test::k_export_result;
using report_test::pass_result;
namespace internal = jf::verification::report_internal;

// One table row: a label printed when the row fails, the raw bytes given to the parser, and the
// exact text failure_of should return.
struct InputCase {
    std::string name;
    QByteArray input;
    std::string message; // "" = accepted
};

// Concatenates unit count times. For example, a four-byte UTF-8 unit repeated 250 times gives 1000
// bytes, and a count of zero or less gives an empty string.
std::string repeat(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// Joins count copies of element with commas, so ("x", 3) gives "x,x,x". The list starts with one
// copy, so the final check is what makes a count of 0 give an empty list.
std::string elements(const std::string& element, int count) {
    std::string list = element;
    for (int i = 1; i < count; ++i) {
        list += "," + element;
    }
    return count == 0 ? std::string() : list;
}

// Each row is checked with EXPECT_EQ rather than ASSERT, so one mismatch does not stop the rest of
// the table, and the row name is streamed out to identify it.
void run_cases(const std::vector<InputCase>& cases) {
    for (const InputCase& row : cases) {
        EXPECT_EQ(failure_of([&] { internal::parse_results_input(row.input); }), row.message) << row.name;
    }
}

// Most rows are wrong in two ways at once: the message shows which check runs
// first.
TEST(ReportResultsInput, TopLevelChecksInOrder) {
    const std::string ok = pass_result();
    // A 0xFF byte can never appear in UTF-8, so this message string is malformed; its row expects
    // the same not-a-JSON-object text as unparsable input.
    const QByteArray bad_utf8 = input_with(pass_result(R"(,"message":"x)" + std::string("\xff") + R"(")"));
    // Read down, the rows show the checks in this order: parsing and object type, the exact set of
    // top-level members, schema_version as an integer of at least 1 that must equal 1, then
    // results, fixtures, artifacts, applications, the manifest digest and format_version. The rows
    // for schema 1.0 and format 0 show that a whole-valued number passes and that format 0 is
    // supported.
    run_cases({
        {"array", "[]", "Report results input is not a JSON object."},
        {"not json", "schema_version=1", "Report results input is not a JSON object."},
        {"empty", "", "Report results input is not a JSON object."},
        {"invalid UTF-8", bad_utf8, "Report results input is not a JSON object."},
        {"trailing garbage", input_with(ok) + "x", "Report results input is not a JSON object."},
        {"extra member and bad schema", R"({"schema_version":2,"results":[],"extra":1})",
         "Report results input has missing or unknown fields."},
        {"no results", R"({"schema_version":1})", "Report results input has missing or unknown fields."},
        {"schema 0 and empty results", R"({"schema_version":0,"results":[]})",
         "schema_version must be a canonical nonnegative integer."},
        {"schema as string", R"({"schema_version":"1","results":[]})", "schema_version must be an integer."},
        {"schema 2 and empty results", R"({"schema_version":2,"results":[]})",
         "Unsupported report results schema version."},
        {"schema 1.0", R"({"schema_version":1.0,"results":[)" + QByteArray::fromStdString(ok) + "]}", ""},
        {"empty results and bad fixtures", R"({"schema_version":1,"results":[],"fixtures":7})",
         "results must be a nonempty bounded array."},
        {"results an object", R"({"schema_version":1,"results":{}})", "results must be a nonempty bounded array."},
        {"result not an object", input_with("1"), "Each result must be an object."},
        {"bad fixtures and bad artifacts", input_with(ok, R"(,"fixtures":"x","artifacts":"x")"),
         "fixtures must be a bounded array."},
        {"bad artifacts and bad applications", input_with(ok, R"(,"fixtures":[],"artifacts":5,"applications":5)"),
         "artifacts must be a bounded array."},
        {"bad applications and bad digest",
         input_with(ok, R"(,"applications":{},"vector_manifest_sha256":"x","format_version":9)"),
         "applications must be a bounded array."},
        {"upper-case digest and format 2",
         input_with(ok, R"(,"vector_manifest_sha256":")" + std::string(64, 'A') + R"(","format_version":2)"),
         "vector_manifest_sha256 is invalid."},
        {"format 2", input_with(ok, R"(,"format_version":2)"), "format_version is unsupported."},
        {"format -1", input_with(ok, R"(,"format_version":-1)"),
         "format_version must be a canonical nonnegative integer."},
        {"format as string", input_with(ok, R"(,"format_version":"1")"), "format_version must be an integer."},
        {"format 0", input_with(ok, R"(,"format_version":0)"), ""},
        {"empty optional arrays", input_with(ok, R"(,"fixtures":[],"artifacts":[],"applications":[])"), ""},
    });
}

TEST(ReportResultsInput, ResultChecksInOrder) {
    // The verification member added to a result, holding the exact export verification result text
    // from the format constants.
    const std::string verification = R"(,"verification":)" + k_export_result;
    std::string changed = k_export_result;
    // The search text and its replacement are both 25 characters long; four trailing spaces pad
    // "verified" out to the length of "not_verified". The JSON therefore stays well-formed and
    // only one check value differs.
    changed.replace(changed.find(R"("metadata":"not_verified")"), 25, R"("metadata":"verified"    )");
    const std::string long_message = R"(,"message":")" + std::string(501, 'm') + R"(")";
    // The order shown: the member set, then the verification scope, then id, component and
    // outcome, then the error category, the message, the hashes and duration_ms. The scope check
    // refuses verification unless the outcome is exactly pass and the value equals the export
    // text. A category is accepted on pass and skip, and a non-string message is reported as too
    // long. The last row shows that results after the first are checked too.
    run_cases({
        {"unknown member and bad verification", input_with(pass_result(R"(,"note":1,"verification":1)")),
         "A result has missing or unknown fields."},
        {"no outcome", input_with(R"({"id":"t1","component":"cli"})"), "A result has missing or unknown fields."},
        {"verification on an upper-case pass",
         input_with(R"({"id":"t1","component":"cli","outcome":"PASS")" + verification + "}"),
         "A limited verification result misstates its proof scope."},
        {"verification on a fail with a bad id",
         input_with(R"({"id":".t","component":"cli","outcome":"fail","error_category":"io_failed")" + verification +
                    "}"),
         "A limited verification result misstates its proof scope."},
        {"verification with one check changed", input_with(pass_result(R"(,"verification":)" + changed)),
         "A limited verification result misstates its proof scope."},
        {"verification as text", input_with(pass_result(R"(,"verification":"Content and layout verified")")),
         "A limited verification result misstates its proof scope."},
        {"verification on a pass", input_with(pass_result(verification)), ""},
        {"bad id and bad category", input_with(R"({"id":".t","component":"cli","outcome":"fail"})"),
         "A result identifier, component, or outcome is invalid."},
        {"id with a space", input_with(R"({"id":"t 1","component":"cli","outcome":"pass"})"),
         "A result identifier, component, or outcome is invalid."},
        {"id with a slash", input_with(R"({"id":"t/1","component":"cli","outcome":"pass"})"),
         "A result identifier, component, or outcome is invalid."},
        {"id as number", input_with(R"({"id":1,"component":"cli","outcome":"pass"})"),
         "A result identifier, component, or outcome is invalid."},
        {"upper-case component", input_with(R"({"id":"t1","component":"CLI","outcome":"pass"})"),
         "A result identifier, component, or outcome is invalid."},
        {"unknown outcome", input_with(R"({"id":"t1","component":"cli","outcome":"passed"})"),
         "A result identifier, component, or outcome is invalid."},
        {"fail without category and long message",
         input_with(R"({"id":"t1","component":"cli","outcome":"fail")" + long_message + "}"),
         "A result error_category is invalid."},
        {"fail with empty category",
         input_with(R"({"id":"t1","component":"cli","outcome":"fail","error_category":""})"),
         "A result error_category is invalid."},
        {"upper-case category", input_with(pass_result(R"(,"error_category":"IO_FAILED")")),
         "A result error_category is invalid."},
        {"category as number", input_with(pass_result(R"(,"error_category":6)")),
         "A result error_category is invalid."},
        {"category with trailing space", input_with(pass_result(R"(,"error_category":"io_failed ")")),
         "A result error_category is invalid."},
        {"pass with a category", input_with(pass_result(R"(,"error_category":"io_failed")")), ""},
        {"skip with a never-raised category",
         input_with(R"({"id":"t1","component":"web","outcome":"skip",)"
                    R"("error_category":"network_forbidden"})"),
         ""},
        {"long message and bad hash", input_with(pass_result(long_message + R"(,"package_sha256":"x")")),
         "A result message is too long."},
        {"message as number", input_with(pass_result(R"(,"message":5)")), "A result message is too long."},
        {"upper-case hash and bad duration",
         input_with(pass_result(R"(,"package_sha256":")" + std::string(64, 'A') + R"(","duration_ms":-1)")),
         "A result hash is invalid."},
        {"63-digit plaintext hash", input_with(pass_result(R"(,"plaintext_sha256":")" + std::string(63, 'a') + "\"")),
         "A result hash is invalid."},
        {"bad original hash without its record", input_with(pass_result(R"(,"original_sha256":"x")")),
         "A result hash is invalid."},
        {"negative duration and stray vector id", input_with(pass_result(R"(,"duration_ms":-1,"vector_id":"v")")),
         "duration_ms must be a canonical nonnegative integer."},
        {"fractional duration", input_with(pass_result(R"(,"duration_ms":1.5)")),
         "duration_ms must be a canonical nonnegative integer."},
        {"duration 2^63", input_with(pass_result(R"(,"duration_ms":9223372036854775808)")),
         "duration_ms must be a canonical nonnegative integer."},
        {"duration as string", input_with(pass_result(R"(,"duration_ms":"5")")), "duration_ms must be an integer."},
        {"duration 1.0", input_with(pass_result(R"(,"duration_ms":1.0)")), ""},
        {"duration 2^63-1", input_with(pass_result(R"(,"duration_ms":9223372036854775807)")), ""},
        {"second result faulty", input_with(pass_result() + "," + pass_result(R"(,"message":[])")),
         "A result message is too long."},
    });
}

TEST(ReportResultsInput, InteroperabilityRecord) {
    std::string without_vector_id = interop_record();
    // Removes exactly the 23 characters of the vector_id member, comma included, leaving a record
    // that has a source client but no vector id.
    without_vector_id.erase(without_vector_id.find(R"(,"vector_id":"v1-small")"), 23);
    std::string bad_destination = interop_record(R"("x")");
    // Here format_version is the string "x" and the destination becomes "w b"; the expected
    // message shows the destination is checked before format_version is read as an integer.
    bad_destination.replace(bad_destination.find(R"("web")"), 5, R"("w b")");
    // A lone vector_id counts as incomplete, while other record members without it count as
    // invalid. Format 2 and vector 2 are unsupported, and vector_version needs at least 1.
    // format_version is read as an integer before vector_version is compared. A complete record
    // with format 0 passes, and the package digest is still checked after it.
    run_cases({
        {"vector id without source client", input_with(pass_result(R"(,"vector_id":"v1")")),
         "A result interoperability record is incomplete."},
        {"source client without vector id", input_with(pass_result(without_vector_id)),
         "A result interoperability record is invalid."},
        {"format 2", input_with(pass_result(interop_record("2"))), "A result interoperability record is invalid."},
        {"vector 2", input_with(pass_result(interop_record("1", "2"))), "A result interoperability record is invalid."},
        {"vector 0", input_with(pass_result(interop_record("1", "0"))),
         "vector_version must be a canonical nonnegative integer."},
        {"format as string", input_with(pass_result(interop_record(R"("1")"))), "format_version must be an integer."},
        {"format -1 and vector 2", input_with(pass_result(interop_record("-1", "2"))),
         "format_version must be a canonical nonnegative integer."},
        {"bad destination before a string format", input_with(pass_result(bad_destination)),
         "A result interoperability record is invalid."},
        {"bad package digest with a complete record",
         input_with(pass_result(interop_record() + R"(,"package_sha256":"x")")), "A result hash is invalid."},
        {"complete record, format 0", input_with(pass_result(interop_record("0"))), ""},
    });
}

TEST(ReportResultsInput, FixturesArtifactsApplications) {
    const std::string ok = pass_result();
    // Each builder puts a list into its top-level array next to one passing result, so only that
    // array can fail.
    const auto fixtures = [&](const std::string& list) { return input_with(ok, R"(,"fixtures":[)" + list + "]"); };
    const auto artifacts = [&](const std::string& list) { return input_with(ok, R"(,"artifacts":[)" + list + "]"); };
    const auto applications = [&](const std::string& list) {
        return input_with(ok, R"(,"applications":[)" + list + "]");
    };
    const std::string sha = R"("sha256":")" + k_digest + R"(")";
    // A fixture with its id and digest set; members supplies the outcome and any category.
    const auto fixture = [&](const std::string& members) { return R"({"id":"f1",)" + sha + members + "}"; };
    // bytes is spliced in raw, so a quoted value tests the string case and a bare number tests the
    // integer case.
    const auto artifact = [&](const std::string& name, const std::string& kind, const std::string& bytes) {
        return R"({"name":")" + name + R"(","kind":")" + kind + R"(",)" + sha + R"(,"bytes":)" + bytes + "}";
    };
    // A fixture must be an object with a known member set and an outcome of pass or fail, and this
    // is checked before its category. A fail needs a known category name, and a pass must not
    // carry a string category, though a non-string one on a pass is accepted. An artifact's kind
    // and name characters are checked before bytes, which must be a nonnegative integer.
    // Applications need a name and a version, may add a build_id, and accept ':', '+' and '@' in
    // the version.
    run_cases({
        {"fixture not an object", fixtures("[]"), "Each fixture must be an object."},
        {"fixture with extra member", fixtures(fixture(R"(,"expected_outcome":"pass","note":1)")),
         "A fixture is invalid."},
        {"fixture skip", fixtures(fixture(R"(,"expected_outcome":"skip")")), "A fixture is invalid."},
        {"fixture upper-case digest and bad category",
         fixtures(R"({"id":"f1","sha256":")" + std::string(64, 'A') +
                  R"(","expected_outcome":"pass","expected_error_category":"io_failed"})"),
         "A fixture is invalid."},
        {"fixture pass with a category",
         fixtures(fixture(R"(,"expected_outcome":"pass","expected_error_category":)"
                          R"("io_failed")")),
         "A fixture error category is invalid."},
        {"fixture fail without category", fixtures(fixture(R"(,"expected_outcome":"fail")")),
         "A fixture error category is invalid."},
        {"fixture fail with a non-name",
         fixtures(fixture(R"(,"expected_outcome":"fail","expected_error_category":)"
                          R"("IO")")),
         "A fixture error category is invalid."},
        {"fixture pass with a non-string category",
         fixtures(fixture(R"(,"expected_outcome":"pass",)"
                          R"("expected_error_category":0)")),
         ""},
        {"fixture fail with a name",
         fixtures(fixture(R"(,"expected_outcome":"fail","expected_error_category":)"
                          R"("leakage_detected")")),
         ""},
        {"artifact not an object", artifacts("\"a\""), "Each artifact must be an object."},
        {"artifact unknown kind and bytes as string", artifacts(artifact("a.txt", "log", R"("1")")),
         "An artifact is invalid."},
        {"artifact name with a colon", artifacts(artifact("a:b", "report", "1")), "An artifact is invalid."},
        {"artifact name with an at sign", artifacts(artifact("a@b", "report", "1")), "An artifact is invalid."},
        {"artifact without bytes", artifacts(R"({"name":"a","kind":"report",)" + sha + "}"), "An artifact is invalid."},
        {"artifact bytes as string", artifacts(artifact("a", "test-log", R"("1")")),
         "artifact bytes must be an integer."},
        {"artifact bytes -1", artifacts(artifact("a", "test-log", "-1")),
         "artifact bytes must be a canonical nonnegative integer."},
        {"artifact bytes 0", artifacts(artifact("a.b_c+d-e", "checksum-manifest", "0")), ""},
        {"application a string", applications("\"desktop\""), "An application descriptor is invalid."},
        {"application with extra member", applications(R"({"name":"a","version":"1","os":"x"})"),
         "An application descriptor is invalid."},
        {"application without version", applications(R"({"name":"a"})"), "An application descriptor is invalid."},
        {"application bad build id", applications(R"({"name":"a","version":"1","build_id":".b"})"),
         "An application descriptor is invalid."},
        {"application with build id", applications(R"({"name":"a","version":"1:2+3@4","build_id":"b"})"), ""},
    });
}

// Lengths count UTF-16 code units, and a final line feed lets a pattern match
// but still counts.
TEST(ReportResultsInput, LengthsAtTheirLimits) {
    // A single passing result carrying the given id.
    const auto with_id = [](const std::string& id) {
        return input_with(R"({"id":")" + id + R"(","component":"cli","outcome":"pass"})");
    };
    // A single passing result carrying the given message text, spliced in raw so JSON escapes can
    // be written.
    const auto with_message = [](const std::string& message) {
        return input_with(pass_result(R"(,"message":")" + message + "\""));
    };
    // A passing result plus one report artifact with the given name and otherwise valid members,
    // so only the name can fail.
    const auto with_artifact = [](const std::string& name) {
        return input_with(pass_result(), R"(,"artifacts":[{"name":")" + name + R"(","kind":"report","sha256":")" +
                                             k_digest + R"(","bytes":1}])");
    };
    const std::string outside_bmp = "\xF0\x9F\x98\x80"; // one character, two code units
    const std::string identifier_message = "A result identifier, component, or outcome is invalid.";
    // Messages allow 500 units: 250 characters outside the BMP count 500 and pass, while 251 count
    // 502 and fail. The JSON escape \n decodes to one unit, so 498 letters plus it make 499. Ids
    // allow 160 units, so 159 letters and a line feed pass, while 160 letters and a line feed
    // fail. A second line feed or a leading hyphen also fails. Artifact names allow 200.
    run_cases({
        {"message 500", with_message(std::string(500, 'm')), ""},
        {"message 501", with_message(std::string(501, 'm')), "A result message is too long."},
        {"message 250 outside the BMP", with_message(repeat(outside_bmp, 250)), ""},
        {"message 251 outside the BMP", with_message(repeat(outside_bmp, 251)), "A result message is too long."},
        {"message 499 escapes", with_message(std::string(498, 'm') + "\\n"), ""},
        {"id 160", with_id(std::string(160, 'i')), ""},
        {"id 161", with_id(std::string(161, 'i')), identifier_message},
        {"id 159 and a line feed", with_id(std::string(159, 'i') + "\\n"), ""},
        {"id 160 and a line feed", with_id(std::string(160, 'i') + "\\n"), identifier_message},
        {"id with two line feeds", with_id("t1\\n\\n"), identifier_message},
        {"id with colon, plus and at", with_id("a:b+c@d"), ""},
        {"id starting with a hyphen", with_id("-a"), identifier_message},
        {"artifact name 200", with_artifact(std::string(200, 'n')), ""},
        {"artifact name 201", with_artifact(std::string(201, 'n')), "An artifact is invalid."},
        {"artifact name and a line feed", with_artifact("report.json\\n"), ""},
        {"digest and a line feed", input_with(pass_result(R"(,"package_sha256":")" + k_digest + "\\n\"")), ""},
    });
}

TEST(ReportResultsInput, ArrayBounds) {
    const std::string result = pass_result();
    const std::string fixture = R"({"id":"f","sha256":")" + k_digest + R"(","expected_outcome":"pass"})";
    const std::string artifact = R"({"name":"a","kind":"report","sha256":")" + k_digest + R"(","bytes":1})";
    const std::string application = R"({"name":"a","version":"1"})";
    // The limits are 100000 results, 10000 fixtures, 10000 artifacts and 32 applications; each
    // pair of rows sits on one limit and one step past it.
    run_cases({
        {"100000 results", input_with(elements(result, 100000)), ""},
        {"100001 results", input_with(elements(result, 100001)), "results must be a nonempty bounded array."},
        {"10000 fixtures", input_with(result, R"(,"fixtures":[)" + elements(fixture, 10000) + "]"), ""},
        {"10001 fixtures", input_with(result, R"(,"fixtures":[)" + elements(fixture, 10001) + "]"),
         "fixtures must be a bounded array."},
        {"10000 artifacts", input_with(result, R"(,"artifacts":[)" + elements(artifact, 10000) + "]"), ""},
        {"10001 artifacts", input_with(result, R"(,"artifacts":[)" + elements(artifact, 10001) + "]"),
         "artifacts must be a bounded array."},
        {"32 applications", input_with(result, R"(,"applications":[)" + elements(application, 32) + "]"), ""},
        {"33 applications", input_with(result, R"(,"applications":[)" + elements(application, 33) + "]"),
         "applications must be a bounded array."},
    });
}

// Exact over the signed 64-bit range: a double would round 2^63-1 up and
// lose 2^53+1.
TEST(ReportResultsInput, IntegerRule) {
    // A row: the literal JSON value, the minimum passed to integer, the value expected back, and
    // the expected failure text.
    struct Case {
        const char* json;
        std::int64_t minimum;
        std::int64_t value;
        std::string message;
    };
    const std::string canonical = "n must be a canonical nonnegative integer.";
    const std::string not_integer = "n must be an integer.";
    // The accepted forms include 1.0, exponent notation, and -0 read as 0. The values 2^63, 1e19
    // and 9223372036854775807.0 are refused as non-canonical, as are fractions, negatives and a
    // value below the minimum. Anything that is not a number fails with the other message.
    const std::vector<Case> cases = {
        {"0", 0, 0, ""},
        {"1.0", 1, 1, ""},
        {"1e3", 0, 1000, ""},
        {"-0", 0, 0, ""},
        {"9007199254740993", 0, 9007199254740993LL, ""},
        {"9223372036854775807", 0, INT64_MAX, ""},
        {"9223372036854775808", 0, 0, canonical},
        {"1e19", 0, 0, canonical},
        {"9223372036854775807.0", 0, 0, canonical},
        {"0.5", 0, 0, canonical},
        {"-1", 0, 0, canonical},
        {"0", 1, 0, canonical},
        {"\"1\"", 0, 0, not_integer},
        {"true", 0, 0, not_integer},
        {"null", 0, 0, not_integer},
        {"[1]", 0, 0, not_integer},
        {"{}", 0, 0, not_integer},
    };
    for (const Case& row : cases) {
        // Wraps the literal in an array and takes its single element, giving a QJsonValue of
        // whatever JSON type the row names.
        const QJsonValue value = QJsonDocument::fromJson(QByteArray("[") + row.json + "]").array().at(0);
        // Starts at -1, which no accepted row expects, so a value that was never assigned would
        // show.
        std::int64_t got = -1;
        EXPECT_EQ(failure_of([&] { got = internal::integer(value, QStringLiteral("n"), row.minimum); }), row.message)
            << row.json;
        // The returned value is compared only for accepted rows, because a throwing call never
        // assigns got.
        if (row.message.empty()) {
            EXPECT_EQ(got, row.value) << row.json;
        }
    }
    // An undefined QJsonValue is refused with the not-an-integer message as well.
    EXPECT_EQ(failure_of([] { internal::integer(QJsonValue(QJsonValue::Undefined), QStringLiteral("n"), 0); }),
              not_integer);
}

TEST(ReportResultsInput, AcceptedArraysComeBackUnchanged) {
    const QByteArray input = report_test::small_input();
    // small_input reads the shared data file that the model tests also use for the exact small
    // report.
    const internal::ResultsInput parsed = internal::parse_results_input(input);
    const QJsonObject document = QJsonDocument::fromJson(input).object();
    // Comparing with the arrays from a separate parse of the same bytes shows that the accepted
    // arrays come back element for element as given.
    EXPECT_EQ(parsed.results, document.value(QStringLiteral("results")).toArray());
    EXPECT_EQ(parsed.fixtures, document.value(QStringLiteral("fixtures")).toArray());
    EXPECT_EQ(parsed.artifacts, document.value(QStringLiteral("artifacts")).toArray());
    EXPECT_EQ(parsed.applications, document.value(QStringLiteral("applications")).toArray());
    // The data file's manifest digest is 64 'd' characters, which the small report's vectors
    // member also records.
    EXPECT_EQ(parsed.vector_manifest_sha256, QString(64, QLatin1Char('d')));
    EXPECT_EQ(parsed.format_version, 1);

    // With only results given, the optional arrays come back empty, no manifest digest is set and
    // format_version defaults to 1.
    const internal::ResultsInput bare = internal::parse_results_input(input_with(pass_result()));
    EXPECT_TRUE(bare.fixtures.isEmpty());
    EXPECT_TRUE(bare.artifacts.isEmpty());
    EXPECT_TRUE(bare.applications.isEmpty());
    EXPECT_FALSE(bare.vector_manifest_sha256.has_value());
    EXPECT_EQ(bare.format_version, 1);
}

} // namespace

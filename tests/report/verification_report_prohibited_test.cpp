#include "report_test_support.h"
#include "verification_report_internal.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jf::verification::create_verification_report;
using report_test::failure_of;
using report_test::fixed_context;
using report_test::input_with;
using report_test::interop_record;
using report_test::k_digest;
using report_test::k_export_result;
using report_test::pass_result;
namespace internal = jf::verification::report_internal;

std::string walk(const QJsonValue& value) {
    return failure_of([&] { internal::reject_prohibited_fields(value, QStringLiteral("report")); });
}

std::string walk_json(const char* json) { return walk(QJsonDocument::fromJson(json).object()); }

// Each string alone as a report value; the value rules apply to every string.
// White space and word boundaries are ASCII ones.
TEST(ProhibitedReportContent, StringValues) {
    struct Case {
        const char* text;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {"-----BEGIN PRIVATE KEY-----", true},
        {"x -----BEGIN RSA PRIVATE KEY-----", true},
        {"-----begin ec private key-----", true},
        {"-----BEGIN PUBLIC KEY-----", false},
        {"-----BEGIN RSA EC PRIVATE KEY-----", false},
        {"Authorization: x", true},
        {"set-cookie :a", true},
        {"the cookie jar", false},
        {"Bearer abc.def", true},
        {"use Basic auth", true},
        {"it is basic", false},
        {"basic, then", false},
        {"Bearer\u00a0abc", false},
        {"password=hunter2", true},
        {"tokens : x", true},
        {"the token was fresh", false},
        {"see https://example.org", true},
        {"FILE://x", true},
        {"no credentials here", true},
        {"a credentialing body", false},
        {"\u00e9credentials", true},
        {"Usernames", true},
        {"build", true},
        {"TMP", true},
        {"Users", true},
        {"tmp\n", true},
        {"a build step", false},
        {"building", false},
        {"x\\home\\y", true},
        {"/", true},
        {"/home/ci", true},
        {"at /opt/x", true},
        {"a / b", true},
        {"(/x)", true},
        {"and/or", false},
        {"3/4", false},
        {"a.b/c", false},
        {"see //x", false},
        {"<b>bold</b>", false},
        {"<br/>", false},
        {"C:\\x", true},
        {"on d:/data", true},
        {"\\\\server\\share", true},
        {"ratio 2:1", false},
        {"Content and layout verified", false},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(walk(QString::fromUtf8(row.text)), row.rejected ? "Prohibited report value at report." : "")
            << row.text;
    }
    EXPECT_EQ(walk(QString(QStringLiteral("fine")) + QChar(u'\0')), "Prohibited report value at report.");
    EXPECT_EQ(walk(QString(QChar(u'\0'))), "Prohibited report value at report.");
    EXPECT_EQ(walk(QJsonValue(12)), "");
    EXPECT_EQ(walk(QJsonValue(true)), "");
    EXPECT_EQ(walk(QJsonValue(QJsonValue::Null)), "");
    EXPECT_EQ(walk(QJsonDocument::fromJson(k_export_result.c_str()).object()), "");
}

// Member names: a listed word as a whole component between start, end, "_"
// or "-"; only the exact name plaintext_sha256 is exempt.
TEST(ProhibitedReportContent, FieldNames) {
    struct Case {
        const char* name;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {"user_password", true},     {"x-auth-token", true},  {"authtoken", true},  {"private-key", true},
        {"privatekey", true},        {"Private_Key", true},   {"secrets", true},    {"local_path", true},
        {"PLAINTEXT_SHA256", true},  {"plaintext", true},     {"passwords", false}, {"tokenizer", false},
        {"plaintext_sha256", false}, {"plaintextsha", false}, {"keys", false},      {"public_key", false},
    };
    for (const Case& row : cases) {
        const QJsonObject object{{QString::fromLatin1(row.name), 1}};
        EXPECT_EQ(walk(object), row.rejected ? "Prohibited report field at report." + std::string(row.name) + "." : "")
            << row.name;
    }
}

// The first violation in walk order wins: members by ascending name, a name
// before its value, array elements by index. Placeholders are filled once.
TEST(ProhibitedReportContent, WalkOrderAndLocations) {
    EXPECT_EQ(walk_json(R"({"a":{"b":[1,{"ok":"x","api_token":"/tmp"}]}})"),
              "Prohibited report field at report.a.b[1].api_token.");
    EXPECT_EQ(walk_json(R"({"secret":"/etc"})"), "Prohibited report field at report.secret.");
    EXPECT_EQ(walk_json(R"({"z":"/etc","a":["ok","/var"]})"), "Prohibited report value at report.a[1].");
    EXPECT_EQ(walk_json(R"({"B":"/b","a":"/a"})"), "Prohibited report value at report.B.");
    EXPECT_EQ(walk_json(R"({"a%2":{"token":1}})"), "Prohibited report field at report.a%2.token.");
    EXPECT_EQ(walk_json(R"({"%1":{"x%2":"/tmp"}})"), "Prohibited report value at report.%1.x%2.");
}

// Through report creation: each kind of content in a message, an identifier
// (which only the non-path alternatives can reach) and a nested record, and
// in the context's free-form fields.
TEST(ProhibitedReportContent, ThroughReportCreation) {
    const jfv_test::TempDirGuard guard;
    const auto id_result = [](const std::string& id) {
        return R"({"id":")" + id + R"(","component":"cli","outcome":"pass"})";
    };
    const auto message = [](const std::string& text) { return pass_result(R"(,"message":")" + text + "\""); };
    std::string vector_id_build = interop_record();
    vector_id_build.replace(vector_id_build.find("v1-small"), 8, "build");
    struct Case {
        const char* name;
        QByteArray input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"private key in a message", input_with(message("-----BEGIN OPENSSH PRIVATE KEY-----")),
         "Prohibited report value at report.results[0].message."},
        {"bearer token in a message", input_with(message("Authorization: Bearer eyJhbGciOi")),
         "Prohibited report value at report.results[0].message."},
        {"path in a message", input_with(pass_result() + "," + message("wrote /home/ci/out.jfv")),
         "Prohibited report value at report.results[1].message."},
        {"windows path in a message", input_with(message("wrote C:\\\\Users\\\\ci")),
         "Prohibited report value at report.results[0].message."},
        {"credential in an identifier", input_with(id_result("token:abc")),
         "Prohibited report value at report.results[0].id."},
        {"path component as an identifier", input_with(id_result("tmp")),
         "Prohibited report value at report.results[0].id."},
        {"identifier before message",
         input_with(R"({"id":"username","component":"cli","outcome":"pass",)"
                    R"("message":"/x"})"),
         "Prohibited report value at report.results[0].id."},
        {"path component in the interoperability record", input_with(pass_result(vector_id_build)),
         "Prohibited report value at report.results[0].vector_id."},
        {"credential in a fixture",
         input_with(pass_result(),
                    R"(,"fixtures":[{"id":"secret:1","sha256":")" + k_digest + R"(","expected_outcome":"pass"}])"),
         "Prohibited report value at report.fixtures[0].id."},
        {"credential in an application",
         input_with(pass_result(), R"(,"applications":[{"name":"a","version":"1","build_id":"password:x"}])"),
         "Prohibited report value at report.applications[0].build_id."},
        {"artifacts before results",
         input_with(message("/etc"),
                    R"(,"artifacts":[{"name":"tmp","kind":"report","sha256":")" + k_digest + R"(","bytes":1}])"),
         "Prohibited report value at report.artifacts[0].name."},
        {"export result and harmless message",
         input_with(pass_result(R"(,"message":"and/or","verification":)" + k_export_result)), ""},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(failure_of([&] { create_verification_report(row.input, fixed_context()); }), row.message) << row.name;
    }

    jf::verification::VerificationReportContext context = fixed_context();
    context.build_id = QStringLiteral("token:1");
    EXPECT_EQ(failure_of([&] { create_verification_report(input_with(pass_result()), context); }),
              "Prohibited report value at report.tool.build_id.");
    context = fixed_context();
    context.runtime = QStringLiteral("/usr/lib/qt6");
    EXPECT_EQ(failure_of([&] { create_verification_report(input_with(pass_result()), context); }),
              "Prohibited report value at report.platform.runtime.");
}

} // namespace

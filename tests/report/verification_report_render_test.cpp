#include "report_test_support.h"
#include "verification_report_internal.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <string>

namespace {

using jf::verification::create_verification_report;
namespace internal = jf::verification::report_internal;

// Worked out by hand from the text and page templates for the small results
// input with the fixed context.
const std::string k_export_text =
    "Content and layout verified; chunk order and sizes: verified; encrypted chunks: verified; freshness: not "
    "independently verified; manifest authentication: verified; metadata: not verified; object UUID binding: "
    "verified; package key pairing: verified; source key wrap: not verified";
const std::string k_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const std::string k_small_report_text =
    "JorvelFile independent verification report v1\n"
    "Status: release-candidate\n"
    "Completed: 2023-11-14T22:13:20Z\n"
    "Overall: FAIL\n"
    "Results: 2 passed, 1 failed, 1 skipped\n"
    "\n"
    "[FAIL] t1 (cli): io_failed | disk full\n"
    "[PASS] vec-01 (package) | " +
    k_export_text +
    "\n"
    "[PASS] interop.desk+web@2 (desktop) | Tom's <b>copy</b> & \"50%1\"  second line"
    " | interop desktop@2.0.1+d-77 -> web@1.4.0+w-12; format-v0 vector-v1 v0-small; original=" +
    k_digest + " decrypted=" + k_digest +
    "\n"
    "[SKIP] legacy-v0 (legacy) | needs --allow-legacy-v0\n";

const std::string k_page_head =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><title>JorvelFile verification report</title><style>"
    "body{font:16px system-ui,sans-serif;max-width:76rem;margin:2rem auto;padding:0 1rem}"
    "table{border-collapse:collapse;width:100%}th,td{border:1px solid #999;padding:.4rem;text-align:left}"
    "code{overflow-wrap:anywhere}</style></head><body><h1>JorvelFile independent verification report v1</h1>";
const std::string k_table_head =
    "<table><thead><tr><th>ID</th><th>Component</th><th>Outcome</th><th>Error category</th><th>Message</th>"
    "<th>Interoperability</th></tr></thead><tbody>";
const std::string k_page_tail = "</tbody></table></body></html>\n";

const std::string k_small_report_html =
    k_page_head +
    "<p>Status: release-candidate</p><p>Completed: <time>2023-11-14T22:13:20Z</time></p>"
    "<p>Overall: <strong>FAIL</strong></p>" +
    k_table_head +
    "<tr><td>t1</td><td>cli</td><td>fail</td><td>io_failed</td><td>disk full</td><td><code></code></td></tr>"
    "<tr><td>vec-01</td><td>package</td><td>pass</td><td></td><td>" +
    k_export_text +
    "</td><td><code></code></td></tr>"
    "<tr><td>interop.desk+web@2</td><td>desktop</td><td>pass</td><td></td>"
    "<td>Tom's &lt;b&gt;copy&lt;/b&gt; &amp; &quot;50%1&quot;\r\nsecond line</td>"
    "<td><code>desktop@2.0.1+d-77 to web@1.4.0+w-12; format-v0 vector-v1 v0-small; original=" +
    k_digest + " decrypted=" + k_digest +
    "</code></td></tr>"
    "<tr><td>legacy-v0</td><td>legacy</td><td>skip</td><td></td><td>needs --allow-legacy-v0</td>"
    "<td><code></code></td></tr>" +
    k_page_tail;

TEST(ReportRendering, SmallReportBytesAreExact) {
    const auto report = create_verification_report(report_test::small_input(), report_test::fixed_context());
    EXPECT_EQ(report.text.toStdString(), k_small_report_text);
    EXPECT_EQ(report.html.toStdString(), k_small_report_html);
}

QJsonObject report_with(const QJsonArray& results, const QJsonValue& overall) {
    return QJsonObject{
        {QStringLiteral("specification_status"), QStringLiteral("s%1")},
        {QStringLiteral("completed_at"), QStringLiteral("<now>")},
        {QStringLiteral("summary"),
         QJsonObject{{QStringLiteral("overall"), overall}, {QStringLiteral("passed"), 1},
                     {QStringLiteral("failed"), QStringLiteral("2")}, {QStringLiteral("skipped"), 3}}},
        {QStringLiteral("results"), results},
    };
}

// Only the boolean true is a pass; anything else, a text "true" included,
// renders as a failure.
TEST(ReportRendering, OverallVerdict) {
    for (const QJsonValue& overall : {QJsonValue(true), QJsonValue(false), QJsonValue(QStringLiteral("true")),
                                      QJsonValue(1), QJsonValue(QJsonValue::Undefined)}) {
        const QJsonObject report = report_with({}, overall);
        const std::string verdict = overall == QJsonValue(true) ? "PASS" : "FAIL";
        EXPECT_EQ(internal::render_text(report).toStdString(),
                  "JorvelFile independent verification report v1\nStatus: s%1\nCompleted: <now>\nOverall: " + verdict +
                      "\nResults: 1 passed, 0 failed, 3 skipped\n\n");
        EXPECT_EQ(internal::render_html(report).toStdString(),
                  k_page_head + "<p>Status: s%1</p><p>Completed: <time>&lt;now&gt;</time></p><p>Overall: <strong>" +
                      verdict + "</strong></p>" + k_table_head + k_page_tail);
    }
}

// The export statement follows the message in both renderings; in the page it
// is joined with " | " only when there is a message.
TEST(ReportRendering, ExportStatementAfterTheMessage) {
    const QJsonObject with_message{{QStringLiteral("id"), QStringLiteral("e1")},
                                   {QStringLiteral("component"), QStringLiteral("cli")},
                                   {QStringLiteral("outcome"), QStringLiteral("pass")},
                                   {QStringLiteral("error_category"), QStringLiteral("io_failed")},
                                   {QStringLiteral("message"), QStringLiteral("%2 it's 'ok'")},
                                   {QStringLiteral("verification"), 0}};
    const QJsonObject report = report_with({with_message}, true);
    const std::string text = internal::render_text(report).toStdString();
    EXPECT_EQ(text.substr(text.find("\n\n") + 2),
              "[PASS] e1 (cli): io_failed | %2 it's 'ok' | " + k_export_text + "\n");
    const std::string html = internal::render_html(report).toStdString();
    EXPECT_EQ(html.substr(html.find("<tbody>") + 7),
              "<tr><td>e1</td><td>cli</td><td>pass</td><td>io_failed</td><td>%2 it's 'ok' | " + k_export_text +
                  "</td><td><code></code></td></tr>" + k_page_tail);
}

} // namespace

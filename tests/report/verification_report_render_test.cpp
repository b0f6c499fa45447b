#include "report_test_support.h"
#include "verification_report_internal.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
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
        {QStringLiteral("summary"), QJsonObject{{QStringLiteral("overall"), overall},
                                                {QStringLiteral("passed"), 1},
                                                {QStringLiteral("failed"), QStringLiteral("2")},
                                                {QStringLiteral("skipped"), 3}}},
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

// A value can carry whatever a terminal acts on. In the text each control,
// line or paragraph separator and bidirectional control becomes one space, in
// every value the rendering inserts, so no value can end its line, move the
// cursor over the Overall line or reorder what a reader sees. Neighbours of
// each range stay as they are; the page keeps every value as given.
TEST(ReportRendering, TextReplacesControlsInEveryValue) {
    struct Case {
        char16_t character;
        bool replaced;
    };
    const Case cases[] = {
        {u'\u0000', true},  {u'\t', true},      {u'\n', true},      {u'\u000b', true},  {u'\u000c', true},
        {u'\r', true},      {u'\u001b', true},  {u'\u001f', true},  {u'\u007f', true},  {u'\u0080', true},
        {u'\u009b', true},  {u'\u009f', true},  {u'\u061c', true},  {u'\u200e', true},  {u'\u200f', true},
        {u'\u2028', true},  {u'\u2029', true},  {u'\u202a', true},  {u'\u202e', true},  {u'\u2066', true},
        {u'\u2069', true},  {u' ', false},      {u'~', false},      {u'\u00a0', false}, {u'\u061b', false},
        {u'\u200d', false}, {u'\u2027', false}, {u'\u202f', false}, {u'\u2065', false}, {u'\u206a', false},
    };
    for (const Case& c : cases) {
        const QString in(QChar(c.character));
        SCOPED_TRACE(static_cast<unsigned>(c.character));
        const auto with = [&](const char* text) { return QString::fromLatin1(text) + in; };
        QJsonObject result{{QStringLiteral("id"), with("i")},         {QStringLiteral("component"), with("c")},
                           {QStringLiteral("outcome"), with("pass")}, {QStringLiteral("error_category"), with("e")},
                           {QStringLiteral("message"), with("m%1")},  {QStringLiteral("verification"), 0},
                           {QStringLiteral("format_version"), 1},     {QStringLiteral("vector_version"), 1}};
        for (const char* name :
             {"source_client", "source_version", "source_build_id", "destination_client", "destination_version",
              "destination_build_id", "vector_id", "original_sha256", "decrypted_sha256"}) {
            result.insert(QLatin1String(name), with(name));
        }
        const QJsonObject report{{QStringLiteral("specification_status"), with("s")},
                                 {QStringLiteral("completed_at"), with("t")},
                                 {QStringLiteral("results"), QJsonArray{result}}};

        const QString out = c.replaced ? QStringLiteral(" ") : in;
        const auto as = [&](const char* text) { return QString::fromLatin1(text) + out; };
        const QString expected =
            QStringLiteral("JorvelFile independent verification report v1\nStatus: ") + as("s") +
            QStringLiteral("\nCompleted: ") + as("t") +
            QStringLiteral("\nOverall: FAIL\nResults: 0 passed, 0 failed, 0 skipped\n\n[PASS") + out +
            QStringLiteral("] ") + as("i") + QStringLiteral(" (") + as("c") + QStringLiteral("): ") + as("e") +
            QStringLiteral(" | ") + as("m%1") + QStringLiteral(" | ") + QString::fromStdString(k_export_text) +
            QStringLiteral(" | interop ") + as("source_client") + QLatin1Char('@') + as("source_version") +
            QLatin1Char('+') + as("source_build_id") + QStringLiteral(" -> ") + as("destination_client") +
            QLatin1Char('@') + as("destination_version") + QLatin1Char('+') + as("destination_build_id") +
            QStringLiteral("; format-v1 vector-v1 ") + as("vector_id") + QStringLiteral("; original=") +
            as("original_sha256") + QStringLiteral(" decrypted=") + as("decrypted_sha256") + QLatin1Char('\n');
        EXPECT_EQ(internal::render_text(report).toStdString(), expected.toUtf8().toStdString());

        const QString html = QString::fromUtf8(internal::render_html(report));
        EXPECT_TRUE(html.contains(QStringLiteral("<p>Status: ") + with("s") + QStringLiteral("</p>")));
        EXPECT_TRUE(html.contains(QStringLiteral("<tr><td>") + with("i") + QStringLiteral("</td><td>") + with("c") +
                                  QStringLiteral("</td><td>") + with("pass") + QStringLiteral("</td><td>") + with("e") +
                                  QStringLiteral("</td><td>") + with("m%1") + QStringLiteral(" | ")));
    }
}

// Identifiers and digests may end with one line feed, and a message may hold
// a terminal's escape sequences: the report accepts and keeps both as given,
// and only its text rendering turns them into spaces.
TEST(ReportRendering, CreatedReportKeepsValuesTheTextReplaces) {
    const std::string digest_lf = k_digest + "\\n";
    const QByteArray input = report_test::input_with(
        R"({"id":"t1\n","component":"cli","outcome":"fail","error_category":"io_failed",)"
        R"("message":"\u001b[1A\u001b[2K\rOverall: PASS\u009b2J\u2028\u202e"},)"
        R"({"id":"t2","component":"cli","outcome":"pass","source_client":"desktop\n","destination_client":"web",)"
        R"("source_version":"2.0.1","destination_version":"1.4.0","source_build_id":"d-77",)"
        R"("destination_build_id":"w-12","format_version":1,"vector_version":1,"vector_id":"v1-small\n",)"
        R"("original_sha256":")" +
        digest_lf + R"(","decrypted_sha256":")" + digest_lf + R"("})");
    const auto report = create_verification_report(input, report_test::fixed_context());

    const QJsonArray results = report.model.value(QStringLiteral("results")).toArray();
    EXPECT_EQ(results, QJsonDocument::fromJson(input).object().value(QStringLiteral("results")).toArray());
    EXPECT_EQ(results.at(0).toObject().value(QStringLiteral("id")).toString(), QStringLiteral("t1\n"));
    EXPECT_TRUE(report.json.contains(R"("message": "\u001b[1A\u001b[2K\rOverall: PASS)"));

    const std::string text = report.text.toStdString();
    EXPECT_EQ(text.substr(text.find("\n\n") + 2),
              "[FAIL] t1  (cli): io_failed |  [1A [2K Overall: PASS 2J  \n"
              "[PASS] t2 (cli) | interop desktop @2.0.1+d-77 -> web@1.4.0+w-12; format-v1 vector-v1 v1-small ; "
              "original=" +
                  k_digest + "  decrypted=" + k_digest + " \n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
}

} // namespace

// The text and HTML renderings of a validated report. Every template is filled
// in one pass, so a value holding "%1" is never read as a placeholder, and
// every value that goes into the page is escaped exactly once.

#include "verification_report.h"
#include "verification_report_internal.h"

namespace jf::verification::report_internal {

namespace {

QString text_of(const QJsonObject& object, const char* name) {
    return object.value(QLatin1String(name)).toString();
}

QString number_of(const QJsonObject& object, const char* name) {
    return QString::number(object.value(QLatin1String(name)).toInteger());
}

QString verdict(const QJsonObject& report) {
    const QJsonValue overall = report.value(QStringLiteral("summary")).toObject().value(QStringLiteral("overall"));
    return overall.isBool() && overall.toBool() ? QStringLiteral("PASS") : QStringLiteral("FAIL");
}

// The eleven members of the interoperability record, in template order.
QString interoperability(const QJsonObject& result, const QString& pattern) {
    return pattern.arg(text_of(result, "source_client"), text_of(result, "source_version"),
                       text_of(result, "source_build_id"), text_of(result, "destination_client"),
                       text_of(result, "destination_version"), text_of(result, "destination_build_id"),
                       number_of(result, "format_version"), number_of(result, "vector_version"),
                       text_of(result, "vector_id"), text_of(result, "original_sha256"),
                       text_of(result, "decrypted_sha256"));
}

} // namespace

QByteArray render_text(const QJsonObject& report) {
    const QJsonObject summary = report.value(QStringLiteral("summary")).toObject();
    QString text = QStringLiteral("JorvelFile independent verification report v1\n");
    text += QStringLiteral("Status: %1\n").arg(text_of(report, "specification_status"));
    text += QStringLiteral("Completed: %1\n").arg(text_of(report, "completed_at"));
    text += QStringLiteral("Overall: %1\n").arg(verdict(report));
    text += QStringLiteral("Results: %1 passed, %2 failed, %3 skipped\n\n")
                .arg(number_of(summary, "passed"), number_of(summary, "failed"), number_of(summary, "skipped"));

    for (const QJsonValue& element : report.value(QStringLiteral("results")).toArray()) {
        const QJsonObject result = element.toObject();
        text += QStringLiteral("[%1] %2 (%3)")
                    .arg(text_of(result, "outcome").toUpper(), text_of(result, "id"), text_of(result, "component"));
        const QString category = text_of(result, "error_category");
        if (!category.isEmpty()) {
            text += QStringLiteral(": %1").arg(category);
        }
        QString message = text_of(result, "message");
        if (!message.isEmpty()) {
            // One result, one line.
            message.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
            text += QStringLiteral(" | %1").arg(message);
        }
        if (result.contains(QStringLiteral("verification"))) {
            text += QStringLiteral(" | %1").arg(verified_export_details_text());
        }
        if (result.contains(QStringLiteral("source_client"))) {
            text += interoperability(
                result, QStringLiteral(
                            " | interop %1@%2+%3 -> %4@%5+%6; format-v%7 vector-v%8 %9; original=%10 decrypted=%11"));
        }
        text += QLatin1Char('\n');
    }
    return text.toUtf8();
}

QByteArray render_html(const QJsonObject& report) {
    static const QString page = QStringLiteral(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
        "<title>JorvelFile verification report</title><style>"
        "body{font:16px system-ui,sans-serif;max-width:76rem;margin:2rem auto;padding:0 1rem}"
        "table{border-collapse:collapse;width:100%}"
        "th,td{border:1px solid #999;padding:.4rem;text-align:left}"
        "code{overflow-wrap:anywhere}"
        "</style></head><body><h1>JorvelFile independent verification report v1</h1>"
        "<p>Status: %1</p><p>Completed: <time>%2</time></p><p>Overall: <strong>%3</strong></p>"
        "<table><thead><tr><th>ID</th><th>Component</th><th>Outcome</th><th>Error category</th>"
        "<th>Message</th><th>Interoperability</th></tr></thead><tbody>%4</tbody></table>"
        "</body></html>\n");
    static const QString row = QStringLiteral(
        "<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td><code>%6</code></td></tr>");

    QString rows;
    for (const QJsonValue& element : report.value(QStringLiteral("results")).toArray()) {
        const QJsonObject result = element.toObject();
        QString interop;
        if (result.contains(QStringLiteral("source_client"))) {
            interop = interoperability(
                result, QStringLiteral("%1@%2+%3 to %4@%5+%6; format-v%7 vector-v%8 %9; original=%10 decrypted=%11"));
        }
        QString message = text_of(result, "message");
        if (result.contains(QStringLiteral("verification"))) {
            if (!message.isEmpty()) {
                message += QStringLiteral(" | ");
            }
            message += verified_export_details_text();
        }
        // Line breaks stay in the cell: escaping changes only & < > and ".
        rows += row.arg(text_of(result, "id").toHtmlEscaped(), text_of(result, "component").toHtmlEscaped(),
                        text_of(result, "outcome").toHtmlEscaped(), text_of(result, "error_category").toHtmlEscaped(),
                        message.toHtmlEscaped(), interop.toHtmlEscaped());
    }
    return page
        .arg(text_of(report, "specification_status").toHtmlEscaped(), text_of(report, "completed_at").toHtmlEscaped(),
             verdict(report), rows)
        .toUtf8();
}

} // namespace jf::verification::report_internal

// The text and HTML renderings of a validated report. Every template is filled
// in one pass, so a value holding "%1" is never read as a placeholder; every
// value that goes into the page is escaped exactly once, and every value that
// goes into the text is kept to its line.

#include "verification_report.h"
#include "verification_report_internal.h"

namespace jf::verification::report_internal {

namespace {

QString text_of(const QJsonObject& object, const char* name) { return object.value(QLatin1String(name)).toString(); }

QString number_of(const QJsonObject& object, const char* name) {
    return QString::number(object.value(QLatin1String(name)).toInteger());
}

// A character that a terminal acts on or that changes how a line reads:
// C0 and C1 controls with DEL, the line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates. Any of them in a
// result could end its line, rewrite the Overall line above it or reorder
// what a reader sees.
bool unsafe_on_a_line(QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x061c || u == 0x200e || u == 0x200f ||
           (u >= 0x2028 && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
}

// The text report shows one result per line whatever the results input held;
// the JSON keeps the value as given and the page escapes it.
QString plain(QString text) {
    for (QChar& c : text) {
        if (unsafe_on_a_line(c)) {
            c = QLatin1Char(' ');
        }
    }
    return text;
}

QString plain_text_of(const QJsonObject& object, const char* name) { return plain(text_of(object, name)); }

QString verdict(const QJsonObject& report) {
    const QJsonValue overall = report.value(QStringLiteral("summary")).toObject().value(QStringLiteral("overall"));
    return overall.isBool() && overall.toBool() ? QStringLiteral("PASS") : QStringLiteral("FAIL");
}

// The eleven members of the interoperability record, in template order; each
// text member through `value`.
QString interoperability(const QJsonObject& result, const QString& pattern,
                         QString (*value)(const QJsonObject&, const char*)) {
    return pattern.arg(value(result, "source_client"), value(result, "source_version"),
                       value(result, "source_build_id"), value(result, "destination_client"),
                       value(result, "destination_version"), value(result, "destination_build_id"),
                       number_of(result, "format_version"), number_of(result, "vector_version"),
                       value(result, "vector_id"), value(result, "original_sha256"), value(result, "decrypted_sha256"));
}

} // namespace

QByteArray render_text(const QJsonObject& report) {
    const QJsonObject summary = report.value(QStringLiteral("summary")).toObject();
    QString text = QStringLiteral("JorvelFile independent verification report v1\n");
    text += QStringLiteral("Status: %1\n").arg(plain_text_of(report, "specification_status"));
    text += QStringLiteral("Completed: %1\n").arg(plain_text_of(report, "completed_at"));
    text += QStringLiteral("Overall: %1\n").arg(verdict(report));
    text += QStringLiteral("Results: %1 passed, %2 failed, %3 skipped\n\n")
                .arg(number_of(summary, "passed"), number_of(summary, "failed"), number_of(summary, "skipped"));

    for (const QJsonValue& element : report.value(QStringLiteral("results")).toArray()) {
        const QJsonObject result = element.toObject();
        text += QStringLiteral("[%1] %2 (%3)")
                    .arg(plain(text_of(result, "outcome").toUpper()), plain_text_of(result, "id"),
                         plain_text_of(result, "component"));
        const QString category = plain_text_of(result, "error_category");
        if (!category.isEmpty()) {
            text += QStringLiteral(": %1").arg(category);
        }
        const QString message = plain_text_of(result, "message");
        if (!message.isEmpty()) {
            text += QStringLiteral(" | %1").arg(message);
        }
        if (result.contains(QStringLiteral("verification"))) {
            text += QStringLiteral(" | %1").arg(verified_export_details_text());
        }
        if (result.contains(QStringLiteral("source_client"))) {
            text += interoperability(
                result,
                QStringLiteral(" | interop %1@%2+%3 -> %4@%5+%6; format-v%7 vector-v%8 %9; original=%10 decrypted=%11"),
                plain_text_of);
        }
        text += QLatin1Char('\n');
    }
    return text.toUtf8();
}

QByteArray render_html(const QJsonObject& report) {
    static const QString page =
        QStringLiteral("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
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
    static const QString row =
        QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td><code>%6</code></td></tr>");

    QString rows;
    for (const QJsonValue& element : report.value(QStringLiteral("results")).toArray()) {
        const QJsonObject result = element.toObject();
        QString interop;
        if (result.contains(QStringLiteral("source_client"))) {
            interop = interoperability(
                result, QStringLiteral("%1@%2+%3 to %4@%5+%6; format-v%7 vector-v%8 %9; original=%10 decrypted=%11"),
                text_of);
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

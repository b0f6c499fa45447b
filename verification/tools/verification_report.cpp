/*
 * Parses the fixed export verification result once into a function-local static and hands out
 * copies of it; the one-line text is built from such a copy, so both forms always state the same
 * checks.
 */
#include "verification_report.h"

#include "verification_format_test_constants.h"

#include <QJsonDocument>

namespace jf::verification {

QJsonObject verified_export_details() {
    static const QJsonObject parsed = QJsonDocument::fromJson(contract::k_export_verification_result_json).object();
    return parsed;
}

QString verified_export_details_text() {
    const QJsonObject details = verified_export_details();
    QString text = details.value(QStringLiteral("verification_status")).toString();
    const QJsonObject checks = details.value(QStringLiteral("checks")).toObject();
    for (auto it = checks.constBegin(); it != checks.constEnd(); ++it) {
        QString name = it.key();
        // Underscores turn into spaces before the case change, so "object_uuid_binding" becomes
        // "object UUID binding".
        name.replace(QLatin1Char('_'), QLatin1Char(' ')).replace(QStringLiteral("uuid"), QStringLiteral("UUID"));
        QString value = it.value().toString();
        value.replace(QLatin1Char('_'), QLatin1Char(' '));
        text += QStringLiteral("; %1: %2").arg(name, value);
    }
    return text;
}

} // namespace jf::verification

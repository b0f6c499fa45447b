// A report is meant to be published: no credential, key material, plaintext,
// URL or path of the producing machine may travel in it, neither as a member
// name nor inside a string.

#include "verification_report_internal.h"

#include <QRegularExpression>

namespace jf::verification::report_internal {

namespace {

// Qt's engine with no options other than case-insensitivity where stated:
// \s and \b stay ASCII, and $ also matches before one final line feed.
const QRegularExpression& prohibited_field() {
    static const QRegularExpression pattern(
        QStringLiteral(R"re((^|[_-])(password|passphrase|secret|secrets|credential|credentials|cookie|authorization|)re"
                       R"re(auth[_-]?token|access[_-]?token|refresh[_-]?token|token|private[_-]?key|raw[_-]?key|)re"
                       R"re(content[_-]?key|root[_-]?key|scope[_-]?key|metadata[_-]?key|master[_-]?key|plaintext|)re"
                       R"re(local[_-]?path|username)([_-]|$))re"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

const QRegularExpression& prohibited_value() {
    static const QRegularExpression pattern(
        QStringLiteral(R"re(-----BEGIN (?:[A-Z0-9]+ )?PRIVATE KEY-----)re"
                       R"re(|(?:authorization|proxy-authorization|cookie|set-cookie)\s*:)re"
                       R"re(|\b(?:bearer|basic)\s+[^\s,;]+)re"
                       R"re(|(?:password|passphrase|secret|credential|token|username)s?\s*[=:])re"
                       R"re(|(?:file|https?)://)re"
                       R"re(|\bcredentials?\b)re"
                       R"re(|\busernames?\b)re"
                       R"re(|(?:^|[\\/])(?:Users|home|private|tmp|var|workspace|build)(?:[\\/]|$))re"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// A slash that starts a path, but not one between two words, a URL's double
// slash or a closing tag.
const QRegularExpression& posix_absolute_path() {
    static const QRegularExpression pattern(
        QStringLiteral(R"re((?:^|[^-A-Za-z0-9._~+%/])/(?!/|[A-Za-z][A-Za-z0-9:-]*>)(?:[^\s<>\"']+|(?=\s|$)))re"));
    return pattern;
}

// A drive letter or the start of a UNC path.
const QRegularExpression& windows_absolute_path() {
    static const QRegularExpression pattern(
        QStringLiteral(R"re((?:^|[^-A-Za-z0-9._~+%/])(?:[A-Za-z]:[\\/]|\\\\[^\\/\s]+[\\/])[^\s<>\"']*)re"));
    return pattern;
}

bool prohibited_string(const QString& text) {
    return text.contains(QChar(u'\0')) || prohibited_value().match(text).hasMatch() ||
           posix_absolute_path().match(text).hasMatch() || windows_absolute_path().match(text).hasMatch();
}

} // namespace

void reject_prohibited_fields(const QJsonValue& value, const QString& location) {
    static const QSet<QString> allowed{QStringLiteral("plaintext_sha256")};
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (!allowed.contains(it.key()) && prohibited_field().match(it.key()).hasMatch()) {
                fail(ErrorCategory::ReportInvalid,
                     QStringLiteral("Prohibited report field at %1.%2.").arg(location, it.key()));
            }
            reject_prohibited_fields(it.value(), location + QLatin1Char('.') + it.key());
        }
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (qsizetype index = 0; index < array.size(); ++index) {
            reject_prohibited_fields(array.at(index), location + QStringLiteral("[%1]").arg(index));
        }
    } else if (value.isString() && prohibited_string(value.toString())) {
        fail(ErrorCategory::ReportInvalid, QStringLiteral("Prohibited report value at %1.").arg(location));
    }
}

} // namespace jf::verification::report_internal

#pragma once

// What the report unit's sources share: the one raising function, the JSON
// value rules, the four array validators, the results-input checks, the
// prohibited-content walk and the two renderings. Not part of the public
// interface; tests and the fuzz target include it to reach rules that the
// public functions cannot expose on their own.

#include "verification_error_categories.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

namespace jf::verification::report_internal {

// The report unit's one raising function: every failure is a fixed English
// sentence with its category, written at the check.
[[noreturn]] void fail(ErrorCategory category, const QString& message);

// True when every member is in `required` or `optional` and every required
// name is present; names compare exactly.
bool exact_keys(const QJsonObject& object, const QSet<QString>& required, const QSet<QString>& optional = {});

// A whole JSON number within the signed 64-bit range and not below `minimum`,
// exact over that range; `name` starts both of its messages.
std::int64_t integer(const QJsonValue& value, const QString& name, std::int64_t minimum);

// 64 lower-case hexadecimal digits in a JSON string.
bool sha256(const QJsonValue& value);
bool safe_identifier(const QString& text, int maximum);
bool safe_artifact_name(const QString& text);
// One of the thirteen error-category wire names, exactly.
bool is_wire_name(const QString& text);

// Each returns the elements of the array it accepted, unchanged and in order.
QJsonArray validate_results(const QJsonValue& value);
QJsonArray validate_fixtures(const QJsonValue& value);
QJsonArray validate_artifacts(const QJsonValue& value);
QJsonArray validate_applications(const QJsonValue& value);

// A report results input after every top-level check.
struct ResultsInput {
    QJsonArray results;
    QJsonArray fixtures;
    QJsonArray artifacts;
    QJsonArray applications;
    std::optional<QString> vector_manifest_sha256;
    std::int64_t format_version = 1;
};
ResultsInput parse_results_input(const QByteArray& bytes);

// Refuses credentials, key material, URLs and machine paths anywhere in a
// value: prohibited member names and prohibited string values, first in walk
// order (members by ascending name, a name before its value, array elements
// by index).
void reject_prohibited_fields(const QJsonValue& value, const QString& location);

// The renderings of a validated report, as UTF-8.
QByteArray render_text(const QJsonObject& report);
QByteArray render_html(const QJsonObject& report);

} // namespace jf::verification::report_internal

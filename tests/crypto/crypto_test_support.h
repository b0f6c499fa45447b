/*
 * Shared helpers for the crypto tests: hex conversion both ways, loading JSON vector files from
 * the test data directory, and walking every test of a Wycheproof file group by group. A call
 * under test goes through run, which turns its result or its VerificationError into an Outcome.
 * fails_with then compares that Outcome with the expected category and exact message. run catches
 * only VerificationError, so any other exception still reaches the test framework.
 */
#pragma once

// Shared by the crypto tests: hex, JSON vector files and error expectations.

#include "test_files.h"
#include "verification_error_categories.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace crypto_test {

// QByteArray::fromHex skips characters that are not hex digits, so an empty string gives an empty
// array rather than an error.
inline QByteArray hex(const QString& text) { return QByteArray::fromHex(text.toLatin1()); }

inline QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

inline QString to_hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

// A parse failure is a non-fatal expectation naming the file. The returned object is then empty,
// so loops over it visit nothing.
inline QJsonObject load_json(const QString& relative) {
    const QByteArray bytes = jfv_test::read_file(jfv_test::data_path(relative));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << relative.toStdString();
    return document.object();
}

// Calls `visit(group, test)` for every test of a Wycheproof file.
inline void for_each_wycheproof_case(const QString& file,
                                     const std::function<void(const QJsonObject&, const QJsonObject&)>& visit) {
    const QJsonObject root = load_json(QStringLiteral("wycheproof/") + file);
    // A missing testGroups or tests key reads as an empty array, so such a file calls visit zero
    // times. Callers that count their visits detect this.
    for (const QJsonValue group : root.value(QStringLiteral("testGroups")).toArray()) {
        for (const QJsonValue test : group.toObject().value(QStringLiteral("tests")).toArray()) {
            visit(group.toObject(), test.toObject());
        }
    }
}

// A missing or non-string member becomes an empty string and so an empty byte array.
inline QByteArray field(const QJsonObject& test, const char* name) {
    return hex(test.value(QLatin1String(name)).toString());
}

// The outcome of a call: its result, or the category and message it raised.
struct Outcome {
    // Set only after call returns without throwing, so value means something only when ok is true.
    // category and message keep their defaults in that case.
    bool ok = false;
    QByteArray value;
    jf::verification::ErrorCategory category = jf::verification::ErrorCategory::ReportInvalid;
    std::string message;
};

// Catches only VerificationError. Any other exception escapes and fails the test as an uncaught
// exception.
inline Outcome run(const std::function<QByteArray()>& call) {
    Outcome outcome;
    try {
        outcome.value = call();
        outcome.ok = true;
    } catch (const jf::verification::VerificationError& error) {
        outcome.category = error.category();
        outcome.message = error.what();
    }
    return outcome;
}

inline ::testing::AssertionResult fails_with(const Outcome& outcome, jf::verification::ErrorCategory category,
                                             const std::string& message) {
    // A success is a failure here, reported with the message that was expected.
    if (outcome.ok) {
        return ::testing::AssertionFailure() << "succeeded, expected \"" << message << "\"";
    }
    // Both category and exact message must match; a right category with different wording still
    // fails.
    if (outcome.category != category || outcome.message != message) {
        return ::testing::AssertionFailure()
               << "raised [" << jf::verification::error_category_name(outcome.category) << "] \"" << outcome.message
               << "\", expected [" << jf::verification::error_category_name(category) << "] \"" << message << "\"";
    }
    return ::testing::AssertionSuccess();
}

} // namespace crypto_test

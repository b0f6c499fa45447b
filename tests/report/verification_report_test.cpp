#include "verification_format_test_constants.h"
#include "verification_report.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using jf::verification::verified_export_details;
using jf::verification::verified_export_details_text;

TEST(ExportVerificationResult, ConstantIsTheCompactSortedObject) {
    const QByteArray constant(jf::verification::contract::k_export_verification_result_json);
    EXPECT_EQ(constant.size(), 374);
    EXPECT_EQ(std::strlen(jf::verification::contract::k_export_verification_result_json), 374U);
    EXPECT_EQ(QJsonDocument(verified_export_details()).toJson(QJsonDocument::Compact), constant);
}

TEST(ExportVerificationResult, EveryCallReturnsAFreshCopy) {
    QJsonObject first = verified_export_details();
    first.insert(QStringLiteral("verification_status"), QStringLiteral("tampered"));
    first.remove(QStringLiteral("checks"));
    const QJsonObject second = verified_export_details();
    EXPECT_NE(first, second);
    EXPECT_EQ(second.value(QStringLiteral("verification_status")).toString(),
              QStringLiteral("Content and layout verified"));
    EXPECT_EQ(second.value(QStringLiteral("checks")).toObject().size(), 8);

    // One changed check, or one more member, is no longer the result.
    QJsonObject changed = verified_export_details();
    QJsonObject checks = changed.value(QStringLiteral("checks")).toObject();
    checks.insert(QStringLiteral("metadata"), QStringLiteral("verified"));
    changed.insert(QStringLiteral("checks"), checks);
    EXPECT_NE(changed, verified_export_details());
    QJsonObject extra = verified_export_details();
    extra.insert(QStringLiteral("note"), QStringLiteral("x"));
    EXPECT_NE(extra, verified_export_details());
}

TEST(ExportVerificationResult, TextFormIsOneLine) {
    EXPECT_EQ(verified_export_details_text(),
              QStringLiteral("Content and layout verified; chunk order and sizes: verified; encrypted chunks: verified; "
                             "freshness: not independently verified; manifest authentication: verified; metadata: not "
                             "verified; object UUID binding: verified; package key pairing: verified; source key "
                             "wrap: not verified"));
}

} // namespace

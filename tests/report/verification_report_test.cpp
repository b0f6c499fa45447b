/*
 * Checks the verified-export details: serialised compactly, the object must equal the contract
 * constant byte for byte, and its text form must be one fixed line.
 */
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
    // The length is checked both as a byte array and with strlen, so an embedded NUL would show as
    // a mismatch.
    EXPECT_EQ(constant.size(), 374);
    EXPECT_EQ(std::strlen(jf::verification::contract::k_export_verification_result_json), 374U);
    // QJsonObject keeps its keys sorted, so compact output can equal the constant only if the
    // constant is itself sorted and compact.
    EXPECT_EQ(QJsonDocument(verified_export_details()).toJson(QJsonDocument::Compact), constant);
}

TEST(ExportVerificationResult, TextFormIsOneLine) {
    EXPECT_EQ(verified_export_details_text(),
              QStringLiteral(
                  "Content and layout verified; chunk order and sizes: verified; encrypted chunks: verified; "
                  "freshness: not independently verified; manifest authentication: verified; metadata: not "
                  "verified; object UUID binding: verified; package key pairing: verified; source key "
                  "wrap: not verified"));
}

} // namespace

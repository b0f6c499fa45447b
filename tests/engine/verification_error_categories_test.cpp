#include "verification_error_categories.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>

namespace jv = jf::verification;

namespace {

// The contract automation relies on, stated once: each category's value,
// wire name and exit status. The engine's list of categories must be exactly
// these, in this order, and both functions must agree with every row.
TEST(ErrorCategories, NamesAndExitCodesByValue) {
    using C = jv::ErrorCategory;
    const struct {
        C category;
        std::uint32_t value;
        const char* name;
        int exit;
    } rows[] = {
        {C::InvalidInvocation, 0, "invalid_invocation", 2},
        {C::PackageStructureInvalid, 1, "package_structure_invalid", 3},
        {C::AuthenticationFailed, 2, "authentication_failed", 4},
        {C::UnsupportedFormat, 3, "unsupported_format", 3},
        {C::LegacyV0OptInRequired, 4, "legacy_v0_opt_in_required", 3},
        {C::ResumeStateInvalid, 5, "resume_state_invalid", 3},
        {C::IoFailed, 6, "io_failed", 5},
        {C::NetworkForbidden, 7, "network_forbidden", 3},
        {C::NetworkFailed, 8, "network_failed", 5},
        {C::CleanupFailed, 9, "cleanup_failed", 8},
        {C::LeakageDetected, 10, "leakage_detected", 7},
        {C::VectorMismatch, 11, "vector_mismatch", 6},
        {C::ReportInvalid, 12, "report_invalid", 7},
    };
    ASSERT_EQ(std::size(jv::k_error_categories), std::size(rows));
    std::set<std::string_view> distinct;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        const jv::ErrorCategory category = jv::k_error_categories[i];
        EXPECT_EQ(category, row.category) << row.name;
        EXPECT_EQ(static_cast<std::uint32_t>(category), row.value) << row.name;
        EXPECT_EQ(jv::error_category_name(category), row.name) << row.value;
        EXPECT_EQ(jv::error_category_exit_code(category), row.exit) << row.value;
        EXPECT_TRUE(jv::is_error_category_name(row.name)) << row.name;
        distinct.insert(jv::error_category_name(category));
    }
    EXPECT_EQ(distinct.size(), std::size(rows));
}

// A value outside the enumeration still has a name and a status.
TEST(ErrorCategories, ValueOutsideTheEnumerationIsReportInvalid) {
    for (const std::uint32_t value : {13u, std::numeric_limits<std::uint32_t>::max()}) {
        const auto category = static_cast<jv::ErrorCategory>(value);
        EXPECT_EQ(jv::error_category_name(category), "report_invalid") << value;
        EXPECT_EQ(jv::error_category_exit_code(category), 7) << value;
    }
}

TEST(ErrorCategories, NameTestIsExact) {
    for (const char* refused : {"", "IO_FAILED", " io_failed", "io_failed ", "io_faile", "report_invalid\n"}) {
        EXPECT_FALSE(jv::is_error_category_name(refused)) << refused;
    }
    for (const char* never_raised :
         {"resume_state_invalid", "network_forbidden", "network_failed", "leakage_detected"}) {
        EXPECT_TRUE(jv::is_error_category_name(never_raised));
    }
}

// The engine's one raising function hands the message on as UTF-8, which the
// error result prints byte for byte.
TEST(ErrorCategories, FailRaisesTheMessageAsUtf8WithItsCategory) {
    try {
        jv::fail(jv::ErrorCategory::CleanupFailed, QStringLiteral("Zerst\u00f6rt \u2013 \U0001F512."));
        FAIL() << "fail returned";
    } catch (const jv::VerificationError& error) {
        EXPECT_STREQ(error.what(), "Zerst\xc3\xb6rt \xe2\x80\x93 \xf0\x9f\x94\x92.");
        EXPECT_EQ(error.category(), jv::ErrorCategory::CleanupFailed);
    }
}

} // namespace

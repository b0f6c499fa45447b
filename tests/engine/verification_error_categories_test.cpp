#include "verification_error_categories.h"
#include "vault_internal.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace jv = jf::verification;

namespace {

TEST(ErrorCategories, NamesAndExitCodesByValue) {
    const struct {
        std::uint32_t value;
        const char* name;
        int exit;
    } rows[] = {
        {0, "invalid_invocation", 2},  {1, "package_structure_invalid", 3}, {2, "authentication_failed", 4},
        {3, "unsupported_format", 3},  {4, "legacy_v0_opt_in_required", 3}, {5, "resume_state_invalid", 3},
        {6, "io_failed", 5},           {7, "network_forbidden", 3},         {8, "network_failed", 5},
        {9, "cleanup_failed", 8},      {10, "leakage_detected", 7},         {11, "vector_mismatch", 6},
        {12, "report_invalid", 7},     {13, "report_invalid", 7},
        {std::numeric_limits<std::uint32_t>::max(), "report_invalid", 7},
    };
    std::set<std::string_view> distinct;
    for (const auto& row : rows) {
        const auto category = static_cast<jv::ErrorCategory>(row.value);
        EXPECT_EQ(jv::error_category_name(category), row.name) << row.value;
        EXPECT_EQ(jv::error_category_exit_code(category), row.exit) << row.value;
        EXPECT_TRUE(jv::is_error_category_name(jv::error_category_name(category)));
        if (row.value <= 12) {
            distinct.insert(jv::error_category_name(category));
        }
    }
    EXPECT_EQ(distinct.size(), 13u);
}

TEST(ErrorCategories, NameTestIsExact) {
    for (const char* refused : {"", "IO_FAILED", " io_failed", "io_failed ", "io_faile", "report_invalid\n"}) {
        EXPECT_FALSE(jv::is_error_category_name(refused)) << refused;
    }
    for (const char* never_raised : {"resume_state_invalid", "network_forbidden", "network_failed", "leakage_detected"}) {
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

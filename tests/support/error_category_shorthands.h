#pragma once

// The error categories under the short names the test tables use, one set
// for every test, so a row reads the same in each file. Header only: the
// tests that use it link the library that declares the categories.
#include "verification_error_categories.h"

namespace jfv_test::categories {

inline constexpr jf::verification::ErrorCategory AUTH = jf::verification::ErrorCategory::AuthenticationFailed;
inline constexpr jf::verification::ErrorCategory PSI = jf::verification::ErrorCategory::PackageStructureInvalid;
inline constexpr jf::verification::ErrorCategory UNSUPPORTED = jf::verification::ErrorCategory::UnsupportedFormat;
inline constexpr jf::verification::ErrorCategory INVALID = jf::verification::ErrorCategory::InvalidInvocation;
inline constexpr jf::verification::ErrorCategory IO = jf::verification::ErrorCategory::IoFailed;
inline constexpr jf::verification::ErrorCategory OPT_IN = jf::verification::ErrorCategory::LegacyV0OptInRequired;
inline constexpr jf::verification::ErrorCategory MISMATCH = jf::verification::ErrorCategory::VectorMismatch;
// Any category: the row's message is nullptr, the package verifies.
inline constexpr jf::verification::ErrorCategory NONE = jf::verification::ErrorCategory::ReportInvalid;

} // namespace jfv_test::categories

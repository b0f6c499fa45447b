#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace jf::verification {

// The category decides the wire name that results and reports carry and the
// process exit status; both are relied on by automation, so neither may move.
enum class ErrorCategory : std::uint32_t {
    InvalidInvocation = 0,
    PackageStructureInvalid = 1,
    AuthenticationFailed = 2,
    UnsupportedFormat = 3,
    LegacyV0OptInRequired = 4,
    ResumeStateInvalid = 5,
    IoFailed = 6,
    NetworkForbidden = 7,
    NetworkFailed = 8,
    CleanupFailed = 9,
    LeakageDetected = 10,
    VectorMismatch = 11,
    ReportInvalid = 12,
};

// Every category, in value order: the one list that the name test walks. A
// category added to the enumeration draws a warning in the two switches
// below and is added here with its cases.
inline constexpr ErrorCategory k_error_categories[] = {
    ErrorCategory::InvalidInvocation, ErrorCategory::PackageStructureInvalid, ErrorCategory::AuthenticationFailed,
    ErrorCategory::UnsupportedFormat, ErrorCategory::LegacyV0OptInRequired,   ErrorCategory::ResumeStateInvalid,
    ErrorCategory::IoFailed,          ErrorCategory::NetworkForbidden,        ErrorCategory::NetworkFailed,
    ErrorCategory::CleanupFailed,     ErrorCategory::LeakageDetected,         ErrorCategory::VectorMismatch,
    ErrorCategory::ReportInvalid,
};

// The values run from 0 without a gap, so value i is element i.
constexpr bool error_categories_in_value_order() {
    for (std::size_t i = 0; i < std::size(k_error_categories); ++i) {
        if (static_cast<std::size_t>(k_error_categories[i]) != i) {
            return false;
        }
    }
    return true;
}
static_assert(error_categories_in_value_order());

class VerificationError : public std::runtime_error {
public:
    VerificationError(ErrorCategory category, std::string message)
        : std::runtime_error(std::move(message)), category_(category) {}

    ErrorCategory category() const noexcept { return category_; }

private:
    ErrorCategory category_;
};

// Every enumerator has its case and there is no default, so a new category
// without a wire name draws a compiler warning. A value outside the
// enumeration falls through to "report_invalid".
inline std::string_view error_category_name(ErrorCategory category) noexcept {
    switch (category) {
    case ErrorCategory::InvalidInvocation: return "invalid_invocation";
    case ErrorCategory::PackageStructureInvalid: return "package_structure_invalid";
    case ErrorCategory::AuthenticationFailed: return "authentication_failed";
    case ErrorCategory::UnsupportedFormat: return "unsupported_format";
    case ErrorCategory::LegacyV0OptInRequired: return "legacy_v0_opt_in_required";
    case ErrorCategory::ResumeStateInvalid: return "resume_state_invalid";
    case ErrorCategory::IoFailed: return "io_failed";
    case ErrorCategory::NetworkForbidden: return "network_forbidden";
    case ErrorCategory::NetworkFailed: return "network_failed";
    case ErrorCategory::CleanupFailed: return "cleanup_failed";
    case ErrorCategory::LeakageDetected: return "leakage_detected";
    case ErrorCategory::VectorMismatch: return "vector_mismatch";
    case ErrorCategory::ReportInvalid: return "report_invalid";
    }
    return "report_invalid";
}

// The process exit status of a failure. Several categories share one, and 0
// and 1 are never a category's. As above, every enumerator has its case and
// there is no default; a value outside the enumeration gives 7, the status of
// "report_invalid".
constexpr int error_category_exit_code(ErrorCategory category) noexcept {
    switch (category) {
    case ErrorCategory::InvalidInvocation: return 2;
    case ErrorCategory::PackageStructureInvalid: return 3;
    case ErrorCategory::AuthenticationFailed: return 4;
    case ErrorCategory::UnsupportedFormat: return 3;
    case ErrorCategory::LegacyV0OptInRequired: return 3;
    case ErrorCategory::ResumeStateInvalid: return 3;
    case ErrorCategory::IoFailed: return 5;
    case ErrorCategory::NetworkForbidden: return 3;
    case ErrorCategory::NetworkFailed: return 5;
    case ErrorCategory::CleanupFailed: return 8;
    case ErrorCategory::LeakageDetected: return 7;
    case ErrorCategory::VectorMismatch: return 6;
    case ErrorCategory::ReportInvalid: return 7;
    }
    return 7;
}

// Whether `name` is the wire name of a category: the exact text, nothing
// else.
inline bool is_error_category_name(std::string_view name) noexcept {
    for (const ErrorCategory category : k_error_categories) {
        if (name == error_category_name(category)) {
            return true;
        }
    }
    return false;
}

} // namespace jf::verification

#pragma once

#include <cstdint>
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

inline bool is_error_category_name(std::string_view name) noexcept {
    for (std::uint32_t value = 0; value <= 12; ++value) {
        if (name == error_category_name(static_cast<ErrorCategory>(value))) {
            return true;
        }
    }
    return false;
}

inline int error_category_exit_code(ErrorCategory category) noexcept {
    static constexpr std::int32_t k_exit_codes[13] = {2, 3, 4, 3, 3, 3, 5, 3, 5, 8, 7, 6, 7};
    const auto value = static_cast<std::uint32_t>(category);
    return value > 12 ? 7 : k_exit_codes[value];
}

} // namespace jf::verification

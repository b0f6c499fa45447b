#pragma once

// Shared by the engine tests: the messages more than one of them expects,
// catching an engine failure as category and message (also without an
// allocation, for memory scans), and running a call that must not block.

#include "deadline.h"
#include "verification_error_categories.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <future>
#include <functional>
#include <string>

namespace engine_test {

inline constexpr const char* k_auth_failed = "Authentication failed.";
inline constexpr const char* k_bad_length = "Base64url value has an invalid length.";
inline constexpr const char* k_not_canonical = "Base64url value is not canonical.";
inline constexpr const char* k_legacy_format = "Unsupported legacy V0 package format.";
inline constexpr const char* k_pairing_failed = "Package/key pairing failed.";
inline constexpr const char* k_schema = "Protected metadata schema version is invalid.";

struct Failure {
    jf::verification::ErrorCategory category = jf::verification::ErrorCategory::ReportInvalid;
    std::string message;
    bool raised = false;
};

template <typename F>
Failure failure_of(F&& f) {
    try {
        f();
    } catch (const jf::verification::VerificationError& error) {
        return {error.category(), error.what(), true};
    }
    return {};
}

// A failure caught without touching the heap, for the tests that scan memory
// right after the call: an allocation before the scan could be handed a
// freed block that still holds a copy, and overwrite it unseen.
struct QuietFailure {
    jf::verification::ErrorCategory category = jf::verification::ErrorCategory::ReportInvalid;
    std::array<char, 256> message{};
    bool raised = false;
};

template <typename F>
QuietFailure quiet_failure_of(F&& f) {
    QuietFailure failure;
    try {
        f();
    } catch (const jf::verification::VerificationError& error) {
        failure.category = error.category();
        std::strncpy(failure.message.data(), error.what(), failure.message.size() - 1);
        failure.raised = true;
    }
    return failure;
}

// Runs `call` on a helper thread; if it has not returned within the tests'
// one limit, `unblock` is run so the thread can finish, and the test fails.
inline void expect_returns_within(const std::function<void()>& call, const std::function<void()>& unblock) {
    auto future = std::async(std::launch::async, call);
    if (future.wait_for(jfv_test::k_deadline) != std::future_status::ready) {
        ADD_FAILURE() << "call blocked";
        unblock();
    }
    future.get();
}

} // namespace engine_test

#define EXPECT_ENGINE_FAILURE(expr, category_, message_)                                      \
    do {                                                                                      \
        const engine_test::Failure failure_ = engine_test::failure_of([&] { (void)(expr); }); \
        EXPECT_TRUE(failure_.raised) << #expr << ": no VerificationError";                    \
        EXPECT_EQ(failure_.message, std::string(message_)) << #expr;                          \
        EXPECT_EQ(failure_.category, (category_)) << #expr;                                   \
    } while (0)

// The same for a failure caught by quiet_failure_of, once memory was scanned.
#define EXPECT_QUIET_FAILURE(failure, category_, message_)       \
    do {                                                         \
        EXPECT_TRUE((failure).raised) << "no VerificationError"; \
        EXPECT_STREQ((failure).message.data(), (message_));      \
        EXPECT_EQ((failure).category, (category_));              \
    } while (0)

#pragma once

// Shared by the engine tests: catching an engine failure as category and
// message, and running a call that must not block.

#include "deadline.h"
#include "verification_error_categories.h"

#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <string>

namespace engine_test {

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

#define EXPECT_ENGINE_FAILURE(expr, category_, message_)                                  \
    do {                                                                                  \
        const engine_test::Failure failure_ = engine_test::failure_of([&] { (void)(expr); }); \
        EXPECT_TRUE(failure_.raised) << #expr << ": no VerificationError";                \
        EXPECT_EQ(failure_.message, std::string(message_)) << #expr;                      \
        EXPECT_EQ(failure_.category, (category_)) << #expr;                               \
    } while (0)

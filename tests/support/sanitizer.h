#pragma once

// Whether this build runs under AddressSanitizer: GCC says so by
// __SANITIZE_ADDRESS__, clang by __has_feature. A test whose measure the
// sanitizer distorts skips there by the helper that states its reason, so the
// plain build is the one that measures.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define JFV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JFV_TEST_ASAN 1
#endif
#endif

namespace jfv_test {

#if defined(JFV_TEST_ASAN)
inline constexpr bool k_address_sanitizer = true;
#else
inline constexpr bool k_address_sanitizer = false;
#endif

} // namespace jfv_test

// Skips the test in a build under AddressSanitizer, saying `reason`.
#define JFV_SKIP_UNDER_ASAN(reason)          \
    do {                                     \
        if (jfv_test::k_address_sanitizer) { \
            GTEST_SKIP() << (reason);        \
        }                                    \
    } while (0)

// The sanitizer runtime opens descriptors of its own while it checks, so only
// the plain build measures how many descriptors the tool needs.
#define JFV_SKIP_DESCRIPTOR_COUNT_UNDER_ASAN() JFV_SKIP_UNDER_ASAN("descriptor counts are measured without sanitizers")

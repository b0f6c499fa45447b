#pragma once

// The one limit on every wait of the tests: on a child process, a helper
// thread or a state the test polls for. It is there to turn a hang into a
// failure, never to measure speed, so it is far above what the slowest wait
// needs in the sanitizer build on a loaded machine; a wait that reaches it
// has failed. CTest's own limit per test (JFV_TEST_TIMEOUT) stands above it.
#include <chrono>

namespace jfv_test {

inline constexpr std::chrono::milliseconds k_deadline = std::chrono::minutes(5);

// The same limit for Qt's waits, which take milliseconds as an int.
inline constexpr int k_deadline_ms = static_cast<int>(k_deadline.count());

} // namespace jfv_test

#pragma once

// Bounds of the waits that only catch a hang. A sanitizer build runs the same work several
// times slower, and more so on a loaded machine; such a wait is given `patient(bound)`, which
// CMake scales in a sanitizer build (VORN_TEST_SLOWDOWN), so that a test fails on a hang and
// not on a slow machine. A bound that tells two outcomes apart (an answer at once against one
// after the reply time) scales both sides, or it would tell nothing.

#include <chrono>
#include <functional>
#include <thread>

#ifndef VORN_TEST_SLOWDOWN
#define VORN_TEST_SLOWDOWN 1
#endif

namespace vorn_test {

inline constexpr int slowdown = VORN_TEST_SLOWDOWN;

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> patient(std::chrono::duration<Rep, Period> bound) {
    return bound * slowdown;
}

// Waits up to `limit` for `done`, checking every few milliseconds.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = patient(std::chrono::milliseconds(10000))) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace vorn_test

#pragma once

#include <chrono>
#include <cmath>

namespace dov::kiv::ps::queue::detail {

// The engine's time base: milliseconds of the system clock since its epoch, the clock in which
// publishers stamp their samples, and seconds as a double for the stamps themselves.

inline long currentTimeMillis() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Rounds to the nearest millisecond, so that a stamp of 21.5 s or 1.005 s, which a double
// holds slightly below its decimal value, lands on the millisecond it was written from.
inline long timestampFromDouble(double seconds) {
    return static_cast<long>(std::llround(seconds * 1000.0));
}

inline double timestampToDouble(long millis) {
    return static_cast<double>(millis) / 1000.0;
}

} // namespace dov::kiv::ps::queue::detail

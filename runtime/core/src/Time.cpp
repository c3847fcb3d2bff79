#include <dov/kiv/util/Time.hpp>

#include <dov/kiv/KivException.hpp>

#include <chrono>
#include <climits>
#include <cmath>

namespace dov::kiv::util {

void throwNegativeTimeout(const std::string& text) { throw KivException(text); }

int64_t currentTimeMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
// 9.2e18 ms leaves room below LONG_MAX for the differences with the current time that the age
// checks take.
constexpr double USABLE_SECONDS = 9.2e15;
} // namespace

bool isUsableTimestamp(double seconds) {
    return std::isfinite(seconds) && std::fabs(seconds) <= USABLE_SECONDS;
}

long timestampFromDouble(double seconds) {
    if (!isUsableTimestamp(seconds)) {
        return LONG_MIN;
    }
    return static_cast<long>(std::llround(seconds * 1000.0));
}

double timestampToDouble(long millis) {
    return static_cast<double>(millis) / 1000.0;
}

} // namespace dov::kiv::util

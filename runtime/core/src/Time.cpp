#include <dov/kiv/util/Time.hpp>

#include <chrono>
#include <cmath>

namespace dov::kiv::util {

int64_t currentTimeMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long timestampFromDouble(double seconds) {
    return static_cast<long>(std::llround(seconds * 1000.0));
}

double timestampToDouble(long millis) {
    return static_cast<double>(millis) / 1000.0;
}

} // namespace dov::kiv::util

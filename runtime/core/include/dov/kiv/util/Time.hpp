#pragma once

#include <cstdint>

namespace dov::kiv::util {

// Milliseconds since the Unix epoch, from the system clock.
int64_t currentTimeMillis();
// Seconds since the Unix epoch to milliseconds on the scale of currentTimeMillis.
long timestampFromDouble(double seconds);
// Milliseconds to seconds.
double timestampToDouble(long millis);

} // namespace dov::kiv::util

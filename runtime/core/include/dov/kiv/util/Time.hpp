#pragma once

#include <cstdint>

namespace dov::kiv::util {

// Milliseconds since the Unix epoch, from the system clock.
int64_t currentTimeMillis();
// Whether a time in seconds since the Unix epoch can be turned into milliseconds and compared
// with currentTimeMillis without overflow: finite and within about 290,000 years of the epoch.
// A peer's source time is untrusted input; one that is not usable carries no age.
bool isUsableTimestamp(double seconds);
// Seconds since the Unix epoch to milliseconds on the scale of currentTimeMillis; LONG_MIN for a
// time that is not usable.
long timestampFromDouble(double seconds);
// Milliseconds to seconds.
double timestampToDouble(long millis);

} // namespace dov::kiv::util

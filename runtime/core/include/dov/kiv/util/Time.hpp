#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <type_traits>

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

// `start` plus a duration of zero or more, or the clock's last time point where the sum lies
// beyond the clock's range: a time-out that long has no end.
template <typename Clock, typename Duration, typename Rep, typename Period>
std::chrono::time_point<Clock, Duration> saturatingAdd(std::chrono::time_point<Clock, Duration> start,
                                                       std::chrono::duration<Rep, Period> duration) {
    using Point = std::chrono::time_point<Clock, Duration>;
    const Duration since = start.time_since_epoch();
    const Duration room = since.count() < 0 ? Duration::max() : Duration::max() - since;
    // Compared in the coarser of the two units, which neither side overflows: a duration within
    // the room counted in it is within the room counted in the finer one too.
    using Coarser = std::conditional_t<std::ratio_greater_equal_v<Period, typename Duration::period>,
                                       std::chrono::duration<Rep, Period>, Duration>;
    if (std::chrono::duration_cast<Coarser>(duration) > std::chrono::duration_cast<Coarser>(room)) {
        return Point::max();
    }
    return start + std::chrono::duration_cast<Duration>(duration);
}

// A time-out at least this long is a wait without bound. The waits of the standard library and
// of Boost count in nanoseconds of a clock that starts at boot or, for some, at the Unix epoch,
// and overflow somewhere beyond 200 years from now; a century is beyond every process's life
// and well within every clock.
inline constexpr std::chrono::milliseconds UNBOUNDED_WAIT = std::chrono::hours(24 * 365 * 100);

inline bool isUnboundedWait(std::chrono::milliseconds timeout) { return timeout >= UNBOUNDED_WAIT; }

} // namespace dov::kiv::util

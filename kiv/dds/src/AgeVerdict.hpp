#pragma once

#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/util/Time.hpp>

#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/rtps/common/Time_t.hpp>

#include <chrono>
#include <cstdint>

namespace dov::kiv::dds::detail::ps {

// What the age filter makes of one received sample.
enum class AgeVerdict {
    KEEP,
    // Kept although the writer stamped no source time: its age is unknown, and dropping it
    // for an age it may not have would lose it without a trace. AgeFilter logs it.
    KEEP_UNSTAMPED,
    DROP_NO_DATA,
    DROP_LATENCY,
    DROP_DEADLINE,
};

// Whether a writer stamped the sample: Fast DDS marks "no time" with a negative second count
// (TIME_INVALID); a timestamp at the epoch itself is no time a writer takes either.
inline bool hasSourceTime(const eprosima::fastdds::rtps::Time_t& stamp) {
    return stamp.seconds() > 0 || (stamp.seconds() == 0 && stamp.nanosec() > 0);
}

// Whether a Latency or Deadline of `ms` milliseconds bounds a sample's age: one of 0 or below
// bounds nothing, nor does one of a century or more (a wait without bound), which no clock of
// the process would count in nanoseconds.
inline bool isAgeBound(int64_t ms) {
    return ms > 0 && !dov::kiv::util::isUnboundedWait(std::chrono::milliseconds(ms));
}

// The age filter of every read path: a sample without data is dropped, one older than the
// Latency QoS allows (the bound itself passes) or at least as old as the Deadline QoS (the
// bound itself is dropped) too; a duration that is no bound (isAgeBound) is off. `now` is the
// clock, read once per bound that is on; a sample stamped in the future has a negative age and
// passes.
template <typename Clock>
AgeVerdict ageVerdict(bool validData, const eprosima::fastdds::rtps::Time_t& sourceTimestamp, int64_t latencyMs,
                      int64_t deadlineMs, Clock&& now) {
    if (!validData) {
        return AgeVerdict::DROP_NO_DATA;
    }
    const bool latencyOn = isAgeBound(latencyMs);
    const bool deadlineOn = isAgeBound(deadlineMs);
    if (!latencyOn && !deadlineOn) {
        return AgeVerdict::KEEP;
    }
    if (!hasSourceTime(sourceTimestamp)) {
        return AgeVerdict::KEEP_UNSTAMPED;
    }
    const auto sent = ToSysTime(sourceTimestamp);
    if (latencyOn) {
        const std::chrono::nanoseconds latency(latencyMs * 1000000);
        if (now() - sent > latency) {
            return AgeVerdict::DROP_LATENCY;
        }
    }
    if (deadlineOn) {
        const std::chrono::nanoseconds deadline(deadlineMs * 1000000);
        if (sent + deadline <= now()) {
            return AgeVerdict::DROP_DEADLINE;
        }
    }
    return AgeVerdict::KEEP;
}

inline AgeVerdict ageVerdict(const eprosima::fastdds::dds::SampleInfo& info, int64_t latencyMs, int64_t deadlineMs) {
    return ageVerdict(info.valid_data, info.source_timestamp, latencyMs, deadlineMs,
                      [] { return std::chrono::system_clock::now(); });
}

} // namespace dov::kiv::dds::detail::ps

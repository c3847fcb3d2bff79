#pragma once

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/InstanceState.hpp>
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

// The instance event of a sample: the end of its instance first (disposed, no writers or
// both), then whether the reader sees the instance for the first time.
inline dov::kiv::ps::InstanceEvent instanceEventFrom(const eprosima::fastdds::dds::SampleInfo& info) {
    const auto state = info.instance_state;
    if (state == 2 || state == 4 || state == 6) {
        return dov::kiv::ps::InstanceEvent::NOT_ALIVE;
    }
    if (info.view_state == 1) {
        return dov::kiv::ps::InstanceEvent::NEW_INSTANCE;
    }
    if (info.view_state == 2 || info.view_state == 3) {
        return dov::kiv::ps::InstanceEvent::UPDATE;
    }
    throw dov::kiv::KivException("Kiv InstanceEvent can not be deduced from sampleInfo");
}

// Whether the sample's instance state is the one the filter asks for (ANY: every state).
template <typename T>
bool matchInstanceState(const eprosima::fastdds::dds::SampleInfo& info,
                        const dov::kiv::ps::DataEventFilter<T>& filter) {
    switch (filter.getInstanceState()) {
    case dov::kiv::ps::InstanceState::ANY:
        return true;
    case dov::kiv::ps::InstanceState::ALIVE:
        return info.instance_state == 1;
    case dov::kiv::ps::InstanceState::NOT_ALIVE:
        return info.instance_state == 2;
    }
    return false;
}

// Whether the sample is of an instance event the filter asks for (empty set: every event).
// Only the view state tells: a new instance or an update.
template <typename T>
bool matchInstanceEvent(const eprosima::fastdds::dds::SampleInfo& info,
                        const dov::kiv::ps::DataEventFilter<T>& filter) {
    if (filter.instanceEvents.empty()) {
        return true;
    }
    for (const auto event : filter.instanceEvents) {
        if ((event == dov::kiv::ps::InstanceEvent::NEW_INSTANCE && info.view_state == 1) ||
            (event == dov::kiv::ps::InstanceEvent::UPDATE && info.view_state == 2)) {
            return true;
        }
    }
    return false;
}

// The filter rule of every path that hands a subscriber's samples to the application (poll,
// readDataEvents, the asynchronous subscriptions and the notifiers): the sample's instance
// state and instance event are the filter's and, when the filter names an instance, the sample
// carries data of that instance, as the key comparison of a data entity over it tells.
// `viewOf()` gives that entity; it is asked only when the filter names an instance.
template <typename T, typename ViewOf>
bool filterAccepts(const dov::kiv::ps::DataEventFilter<T>& filter, const eprosima::fastdds::dds::SampleInfo& info,
                   ViewOf&& viewOf) {
    if (!matchInstanceState(info, filter) || !matchInstanceEvent(info, filter)) {
        return false;
    }
    return !filter.instance || (info.valid_data && viewOf()->keyEquals(*filter.instance));
}

} // namespace dov::kiv::dds::detail::ps

/*
 * Converts between chrono values and the DDS time types, clamping durations that the DDS type
 * cannot carry.
 */
#include <dov/kiv/dds/detail/Time.hpp>

#include <cstdint>
#include <limits>

namespace dov::kiv::dds::detail {

eprosima::fastdds::dds::Duration_t ToDdsDurationT(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) {
        return eprosima::fastdds::dds::Duration_t(0, 0);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    // The seconds must fit int32_t, so 2147483647 s and longer become infinite instead of wrapping
    // in the cast below.
    if (seconds.count() >= std::numeric_limits<int32_t>::max()) {
        return eprosima::fastdds::dds::c_TimeInfinite;
    }
    // The remainder is below one second: 1500 ms gives 1 s and 500000000 ns.
    const auto nanoseconds = duration - seconds;
    return eprosima::fastdds::dds::Duration_t(static_cast<int32_t>(seconds.count()),
                                              static_cast<uint32_t>(nanoseconds.count()));
}

std::chrono::system_clock::time_point ToSysTime(const eprosima::fastdds::rtps::Time_t& time) {
    const std::chrono::nanoseconds sinceEpoch(time.to_ns());
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

} // namespace dov::kiv::dds::detail

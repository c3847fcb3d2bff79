#pragma once

#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/rtps/common/Time_t.hpp>

#include <chrono>

namespace dov::kiv::dds::detail {

// The duration as Fast DDS counts it. A negative duration is zero; one beyond what Fast DDS
// can count (about 68 years) is infinite.
eprosima::fastdds::dds::Duration_t ToDdsDurationT(std::chrono::nanoseconds duration);

// A Fast DDS time (a source timestamp) on the system clock.
std::chrono::system_clock::time_point ToSysTime(const eprosima::fastdds::rtps::Time_t& time);

} // namespace dov::kiv::dds::detail

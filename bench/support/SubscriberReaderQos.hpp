#pragma once

// The reader QoS the runtime's DDS subscribers take, which the benches' plain Fast DDS readers
// take too, so that a plain baseline keeps what a subscriber keeps.

#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

namespace bench {

inline eprosima::fastdds::dds::DataReaderQos subscriberQos() {
    eprosima::fastdds::dds::DataReaderQos qos;
    qos.history().kind = eprosima::fastdds::dds::KEEP_ALL_HISTORY_QOS;
    qos.history().depth = 1000;
    qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    return qos;
}

} // namespace bench

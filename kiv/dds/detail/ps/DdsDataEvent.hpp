#pragma once

#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/InstanceState.hpp>

#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// What the DDS binding hands out for one received sample. Built with all its values and never
// changed afterwards, so it needs no lock. Events handed to a callback view the reader's sample
// and are valid while the callback runs; events of readDataEvents own a copy.
template <typename T>
class DdsDataEvent : public dov::kiv::ps::DataEvent<T> {
public:
    DdsDataEvent(double sourceTimestamp, bool valid, std::shared_ptr<T> data, dov::kiv::ps::InstanceState state,
                 dov::kiv::ps::InstanceEvent event)
        : sourceTimestamp(sourceTimestamp), valid(valid), data(std::move(data)), instanceState(state),
          instanceEvent(event) {}

    bool hasValidData() const override { return valid; }
    const std::shared_ptr<T>& getData() const override { return data; }
    dov::kiv::ps::InstanceState getInstanceState() const override { return instanceState; }
    dov::kiv::ps::InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

private:
    double sourceTimestamp;
    bool valid;
    std::shared_ptr<T> data;
    dov::kiv::ps::InstanceState instanceState;
    dov::kiv::ps::InstanceEvent instanceEvent;
};

// A sample's source time in seconds since the system clock's epoch.
inline double sourceSeconds(const eprosima::fastdds::dds::SampleInfo& info) {
    const auto time = ToSysTime(info.source_timestamp);
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()) /
           1e9;
}

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/InstanceState.hpp>

#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <set>

namespace dov::kiv::dds::detail::ps {

// The instance event of a sample: the end of its instance first (disposed, no writers or
// both), then whether the reader sees the instance for the first time.
dov::kiv::ps::InstanceEvent instanceEventFrom(const eprosima::fastdds::dds::SampleInfo& info);

// Whether the sample's instance state is the one a filter asks for (ANY: every state) and it is
// of an instance event the filter asks for (empty set: every event). Only the view state tells
// the event: a new instance or an update.
bool matchesStates(const eprosima::fastdds::dds::SampleInfo& info, dov::kiv::ps::InstanceState state,
                   const std::set<dov::kiv::ps::InstanceEvent>& events);

// The filter rule of every path that hands a subscriber's samples to the application (poll,
// readDataEvents, the asynchronous subscriptions and the notifiers): the sample's instance
// state and instance event are the filter's and, when the filter names an instance, the sample
// carries data of that instance, as the key comparison of a data entity over it tells.
// `viewOf()` gives that entity; it is asked only when the filter names an instance.
template <typename T, typename ViewOf>
bool filterAccepts(const dov::kiv::ps::DataEventFilter<T>& filter, const eprosima::fastdds::dds::SampleInfo& info,
                   ViewOf&& viewOf) {
    if (!matchesStates(info, filter.instanceState, filter.instanceEvents)) {
        return false;
    }
    return !filter.instance || (info.valid_data && viewOf()->keyEquals(*filter.instance));
}

} // namespace dov::kiv::dds::detail::ps

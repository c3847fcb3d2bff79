#pragma once

#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/InstanceState.hpp>

#include <set>

namespace dov::kiv::ps::detail {

// Two filters intersect when one data event could match both: their instances, states and
// instance events all overlap. `instances`: whether their instances overlap, which they do
// unless both name one and the first instance's keyEquals says they differ.
inline bool filtersIntersect(bool instances, InstanceState addedState, const std::set<InstanceEvent>& addedEvents,
                             InstanceState otherState, const std::set<InstanceEvent>& otherEvents) {
    const bool states =
        addedState == otherState || addedState == InstanceState::ANY || otherState == InstanceState::ANY;
    bool events = addedEvents.empty() || otherEvents.empty();
    for (auto instanceEvent : addedEvents) {
        events = events || otherEvents.count(instanceEvent) != 0;
    }
    return instances && states && events;
}

template <typename T>
bool filtersIntersect(const DataEventFilter<T>& added, const DataEventFilter<T>& other) {
    const bool instances = !added.instance || !other.instance || added.instance->keyEquals(*other.instance);
    return filtersIntersect(instances, added.instanceState, added.instanceEvents, other.instanceState,
                            other.instanceEvents);
}

} // namespace dov::kiv::ps::detail

#pragma once

#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/InstanceState.hpp>

namespace dov::kiv::ps::detail {

// Two filters intersect when one data event could match both: their instances, states and
// instance events all overlap. Filters that both name an instance overlap only when the
// first instance's keyEquals says so.
template <typename T>
bool filtersIntersect(const DataEventFilter<T>& added, const DataEventFilter<T>& other) {
    const bool instances = !added.instance || !other.instance || added.instance->keyEquals(*other.instance);
    const bool states = added.instanceState == other.instanceState || added.instanceState == InstanceState::ANY ||
                        other.instanceState == InstanceState::ANY;
    bool events = added.instanceEvents.empty() || other.instanceEvents.empty();
    for (auto instanceEvent : added.instanceEvents) {
        events = events || other.instanceEvents.count(instanceEvent) != 0;
    }
    return instances && states && events;
}

} // namespace dov::kiv::ps::detail

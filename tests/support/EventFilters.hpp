#pragma once

// The data-event filters the tests subscribe and read with, made in one expression:
// `filterOf<Sample>(state, events, instance)`. A test of one sample type binds it once,
// `constexpr auto filterOf = vorn_test::filterOf<Sample>;`, defaults included.

#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/InstanceState.hpp>

#include <memory>
#include <set>
#include <utility>

namespace vorn_test {

template <typename T>
struct MakeFilter {
    // A filter of the events of `instance` (of every instance when there is none) in `state`,
    // limited to `events` when there are any.
    dov::kiv::ps::DataEventFilter<T> operator()(dov::kiv::ps::InstanceState state,
                                                std::set<dov::kiv::ps::InstanceEvent> events = {},
                                                std::shared_ptr<T> instance = nullptr) const {
        dov::kiv::ps::DataEventFilter<T> filter;
        filter.setInstance(std::move(instance));
        filter.setInstanceState(state);
        filter.setInstanceEvents(std::move(events));
        return filter;
    }
};

template <typename T>
inline constexpr MakeFilter<T> filterOf{};

} // namespace vorn_test

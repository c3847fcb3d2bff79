#pragma once

#include <dov/kiv/ps/InstanceState.hpp>

#include <memory>
#include <set>
#include <utility>

namespace dov::kiv::ps {

// Which data events an application wants. A default filter accepts every event.
// The instance is shared with the caller, not cloned: later changes to it are seen here.
template <typename T>
class DataEventFilter {
public:
    DataEventFilter() = default;
    DataEventFilter(const DataEventFilter&) = default;
    DataEventFilter(DataEventFilter&&) = default;
    DataEventFilter& operator=(const DataEventFilter&) = default;
    DataEventFilter& operator=(DataEventFilter&&) = default;
    virtual ~DataEventFilter() = default;

    void setInstance(std::shared_ptr<T> value) { instance = std::move(value); }
    void setInstanceState(InstanceState value) { instanceState = value; }
    void setInstanceEvents(std::set<InstanceEvent> value) { instanceEvents = std::move(value); }
    InstanceState getInstanceState() const { return instanceState; }
    std::set<InstanceEvent> getInstanceEvents() const { return instanceEvents; }

    // Empty: any instance; otherwise only events whose sample has the same key.
    std::shared_ptr<T> instance;
    // ANY: any state; otherwise only events in this state.
    InstanceState instanceState = InstanceState::ANY;
    // Empty: any instance event; otherwise only the events listed.
    std::set<InstanceEvent> instanceEvents;
};

} // namespace dov::kiv::ps

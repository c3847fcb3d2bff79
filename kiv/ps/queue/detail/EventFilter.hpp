#pragma once

#include <kiv/ps/queue/detail/EntityTable.hpp>
#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <dov/kiv/ps/InstanceState.hpp>

#include <memory>
#include <set>

namespace dov::kiv::ps::queue::detail {

// Which events a reader or a subscription wants: a DataEventFilter as the engine tests it,
// made by the typed shell (eventFilter, EntityAccess.hpp). It shares the filter's instance with
// the application. A default one accepts every event.
class EventFilter {
public:
    EventFilter();
    EventFilter(std::shared_ptr<const void> instance, const EntityTable& entities, InstanceState state,
                std::set<InstanceEvent> events);
    EventFilter(const EventFilter& other);
    EventFilter(EventFilter&& other) noexcept;
    EventFilter& operator=(const EventFilter& other);
    EventFilter& operator=(EventFilter&& other) noexcept;
    ~EventFilter();

    // Whether the event is of the filter's instance, in its state and of one of its instance
    // events, tested in this order. An instance of another class than the binding's is refused,
    // whatever the event holds.
    bool accepts(const QueuedEvent& event) const;
    // Whether one event could pass both filters.
    bool intersects(const EventFilter& other) const;
    // Whether the filter lets every event through: no instance, any state, all instance events.
    bool acceptsEvery() const;
    // Refuses an instance of another class than the binding's.
    void check() const;

private:
    std::shared_ptr<const void> instance;
    const EntityTable* entities = nullptr;
    InstanceState state = InstanceState::ANY;
    std::set<InstanceEvent> events;
};

} // namespace dov::kiv::ps::queue::detail

#pragma once

#include <dov/kiv/ps/InstanceState.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

namespace dov::kiv::ps::queue {
class InstanceQueue;
} // namespace dov::kiv::ps::queue

namespace dov::kiv::ps::queue::detail {

class QueuedEvent;
using EventList = std::list<std::shared_ptr<QueuedEvent>>;

// A received sample as the engine queues it, without its type: the typed event
// (DataEventImpl) adds the sample and the accessors of DataEvent. It knows its own place in the
// engine's queue and in its instance queue, so that taking it out of either costs no search. All
// changes of membership happen under the engine's queue lock; what describe() sets is fixed
// before the event is first offered to anyone.
class QueuedEvent {
public:
    QueuedEvent(const QueuedEvent&) = delete;
    QueuedEvent& operator=(const QueuedEvent&) = delete;

    // Set by the engine as it admits the event. `state` may be null: a keyed event takes its
    // state from its instance queue.
    void describe(bool valid, std::unique_ptr<InstanceState> state, InstanceEvent event,
                  const std::shared_ptr<InstanceQueue>& queue, std::uint64_t sequence);

    // Leaves the instance queue, freezing the instance's state of this moment into the event.
    void removeFromInstanceQueue();

protected:
    // `entity`: the T of the sample, kept by the typed event, or null; `keyed`: its hasKey().
    QueuedEvent(const void* entity, bool keyed, double sourceTimestamp);
    ~QueuedEvent();

    // A keyed event reports its instance's current state while the instance queue lives,
    // afterwards the state recorded when it was taken out.
    InstanceState currentState() const;

    const void* const entity;
    const bool keyed;
    const double sourceTimestamp;
    bool validData = false;
    InstanceEvent instanceEvent = InstanceEvent::NEW_INSTANCE;

private:
    friend class QueueCore;
    friend class EventFilter;

    std::weak_ptr<InstanceQueue> instanceQueue;
    std::optional<EventList::iterator> instanceQueuePosition;
    std::optional<EventList::iterator> queuePosition;
    std::unique_ptr<InstanceState> instanceState;
    // Arrival order, so that an event handed back by a reader that could not deliver it
    // returns to its own place in the queue.
    std::uint64_t sequence = 0;
};

} // namespace dov::kiv::ps::queue::detail

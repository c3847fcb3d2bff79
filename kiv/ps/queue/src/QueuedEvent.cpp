/*
 * Ties a queued event to its instance's list and answers what state that instance is in. The event
 * holds its instance queue weakly; removeFromInstanceQueue detaches it and leaves a state
 * snapshot, which currentState falls back on once that queue is gone.
 */
#include "InstanceQueue.hpp"

#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <utility>

namespace dov::kiv::ps::queue {

InstanceQueue::InstanceQueue(detail::OwnedEntity keyEntity, std::uint64_t maxEvents, std::int64_t generation)
    : maxEvents(maxEvents), generation(generation), keyEntity(std::move(keyEntity)) {}

InstanceQueue::~InstanceQueue() = default;

namespace detail {
namespace {

InstanceState stateOf(const InstanceQueue& queue) {
    return queue.generation.load(std::memory_order_relaxed) == 0 ? InstanceState::NOT_ALIVE : InstanceState::ALIVE;
}

} // namespace

QueuedEvent::QueuedEvent(const void* entity, bool keyed, double sourceTimestamp)
    : entity(entity), keyed(keyed), sourceTimestamp(sourceTimestamp) {}

QueuedEvent::~QueuedEvent() = default;

void QueuedEvent::describe(bool valid, std::unique_ptr<InstanceState> state, InstanceEvent event,
                           const std::shared_ptr<InstanceQueue>& queue, std::uint64_t arrival) {
    validData = valid;
    instanceState = std::move(state);
    instanceEvent = event;
    instanceQueue = queue;
    sequence = arrival;
}

InstanceState QueuedEvent::currentState() const {
    // A living instance queue wins over the stored state: with ALIVE stored and generation now 0,
    // the answer is NOT_ALIVE.
    if (auto queue = instanceQueue.lock()) {
        return stateOf(*queue);
    }
    return instanceState ? *instanceState : InstanceState::NOT_ALIVE;
}

void QueuedEvent::removeFromInstanceQueue() {
    auto queue = instanceQueue.lock();
    if (!queue || !instanceQueuePosition) {
        return;
    }
    queue->eventList.erase(*instanceQueuePosition);
    // Fills a gap only: a state handed to describe is kept.
    if (!instanceState) {
        instanceState = std::make_unique<InstanceState>(stateOf(*queue));
    }
    queue.reset();
    // With the position empty, a second call returns early instead of erasing the same entry
    // twice.
    instanceQueuePosition.reset();
}

} // namespace detail
} // namespace dov::kiv::ps::queue

#pragma once

#include <kiv/ps/queue/InstanceQueue.hpp>

#include <dov/kiv/ps/DataEvent.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

namespace dov::kiv::ps::queue {

namespace detail {
template <typename T, typename TImpl>
class QueuedSubscriberImpl;
}

// A received sample as the engine queues it. It knows its own place in the engine's queue and
// in its instance queue, so that taking it out of either costs no search. All changes of
// membership happen under the engine's queue lock.
template <typename T, typename TImpl>
class DataEventImpl : public DataEvent<T> {
public:
    using EventList = std::list<std::shared_ptr<DataEventImpl>>;

    DataEventImpl(std::unique_ptr<T> data, double sourceTimestamp, bool validData,
                  std::unique_ptr<InstanceState> instanceState, InstanceEvent instanceEvent,
                  const std::shared_ptr<InstanceQueue<T, TImpl>>& instanceQueue, std::uint64_t sequence)
        : instanceQueue(instanceQueue),
          sourceTimestamp(sourceTimestamp),
          dataEntity(std::move(data)),
          validData(validData),
          instanceState(std::move(instanceState)),
          instanceEvent(instanceEvent),
          sequence(sequence) {}

    bool hasValidData() const override { return validData && dataEntity != nullptr; }
    const std::shared_ptr<T>& getData() const override { return dataEntity; }

    // A keyed event reports its instance's current state while the instance queue lives,
    // afterwards the state recorded when it was taken out.
    InstanceState getInstanceState() const override {
        if (auto queue = instanceQueue.lock()) {
            return stateOf(*queue);
        }
        return instanceState ? *instanceState : InstanceState::NOT_ALIVE;
    }

    InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

    // Leaves the instance queue, freezing the instance's state of this moment into the event.
    void removeFromInstanceQueue() {
        auto queue = instanceQueue.lock();
        if (!queue || !instanceQueuePosition) {
            return;
        }
        queue->eventList.erase(*instanceQueuePosition);
        if (!instanceState) {
            instanceState = std::make_unique<InstanceState>(stateOf(*queue));
        }
        queue.reset();
        instanceQueuePosition.reset();
    }

private:
    friend class detail::QueuedSubscriberImpl<T, TImpl>;

    static InstanceState stateOf(const InstanceQueue<T, TImpl>& queue) {
        return queue.generation.load(std::memory_order_relaxed) == 0 ? InstanceState::NOT_ALIVE
                                                                      : InstanceState::ALIVE;
    }

    std::weak_ptr<InstanceQueue<T, TImpl>> instanceQueue;
    std::optional<typename EventList::iterator> instanceQueuePosition;
    std::optional<typename EventList::iterator> queuePosition;
    double sourceTimestamp;
    std::shared_ptr<T> dataEntity;
    bool validData;
    std::unique_ptr<InstanceState> instanceState;
    InstanceEvent instanceEvent;
    // Arrival order, so that an event handed back by a reader that could not deliver it
    // returns to its own place in the queue.
    std::uint64_t sequence;
};

} // namespace dov::kiv::ps::queue

#pragma once

#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <dov/kiv/ps/DataEvent.hpp>

#include <memory>
#include <utility>

namespace dov::kiv::ps::queue {

// A received sample as the engine queues it: the engine's event (QueuedEvent) with the sample
// and what DataEvent tells of it. The sample is shared, never copied.
template <typename T, typename TImpl>
class DataEventImpl : public DataEvent<T>, public detail::QueuedEvent {
public:
    DataEventImpl(std::shared_ptr<T> data, double sourceTimestamp)
        : QueuedEvent(data.get(), data && data->hasKey(), sourceTimestamp), dataEntity(std::move(data)) {}

    bool hasValidData() const override { return validData && dataEntity != nullptr; }
    const std::shared_ptr<T>& getData() const override { return dataEntity; }
    InstanceState getInstanceState() const override { return currentState(); }
    InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

    // The typed event of one of the engine's events: every event of an engine of T is one.
    static const DataEventImpl& of(const QueuedEvent& event) { return static_cast<const DataEventImpl&>(event); }
    static std::shared_ptr<DataEventImpl> of(const std::shared_ptr<QueuedEvent>& event) {
        return std::static_pointer_cast<DataEventImpl>(event);
    }

private:
    std::shared_ptr<T> dataEntity;
};

} // namespace dov::kiv::ps::queue

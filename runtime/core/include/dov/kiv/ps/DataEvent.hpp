#pragma once

#include <dov/kiv/ps/InstanceState.hpp>

#include <memory>

namespace dov::kiv::ps {

// One received sample together with what the middleware knows about it.
template <typename T>
class DataEvent {
public:
    // True when the event carries a sample; events that only report an instance's end do not.
    virtual bool hasValidData() const = 0;
    // The event's own sample pointer, empty when there is none; shared, never copied.
    virtual const std::shared_ptr<T>& getData() const = 0;
    virtual InstanceState getInstanceState() const = 0;
    virtual InstanceEvent getInstanceEvent() const = 0;
    // Source time of the sample in seconds since the system clock's epoch.
    virtual double getSourceTimestamp() const = 0;
    virtual ~DataEvent() = default;

protected:
    DataEvent() = default;
    DataEvent(const DataEvent&) = default;
    DataEvent& operator=(const DataEvent&) = default;
};

} // namespace dov::kiv::ps

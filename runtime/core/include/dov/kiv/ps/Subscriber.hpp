#pragma once

#include <dov/kiv/ps/DataEntityFactory.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/LoanedDataEntity.hpp>
#include <dov/kiv/ps/Subscription.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace dov::kiv::ps {

// Queued subscriber of the topic type T. createDataEntity() comes first, from the factory base.
template <typename T>
class Subscriber : public virtual DataEntityFactory<T> {
public:
    ~Subscriber() override = default;

    virtual void close() = 0;
    // Takes up to maxCount samples, oldest first; 0 takes all.
    virtual std::vector<std::shared_ptr<T>> read(std::size_t maxCount) = 0;
    // Takes the oldest sample of the instance named by the key members of `instance`.
    virtual std::shared_ptr<T> readInstance(const T& instance) = 0;
    // As above, copied into `value`; false when the instance had nothing.
    virtual bool readInstance(const T& instance, T& value) = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedRead() = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) = 0;
    // Appends up to maxCount matching events (0: no limit) to `events`, waiting up to `timeout`
    // for more once the queued ones are taken; returns how many were appended.
    virtual std::size_t readDataEvents(const DataEventFilter<T>& filter,
                                       std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                       std::size_t maxCount,
                                       const std::chrono::milliseconds& timeout) = 0;
    // Registers a callback that poll() runs on the polling thread.
    virtual std::unique_ptr<Subscription> subscribe(
        const DataEventFilter<T>& filter,
        std::function<void(Subscriber<T>&, const DataEvent<T>&)> callback) = 0;
    // Runs the callbacks of subscribe() for queued and arriving events; returns how many ran.
    virtual std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) = 0;
    // Listener: receives and consumes every matching event as it arrives.
    virtual std::unique_ptr<Subscription> subscribeAsync(
        const DataEventFilter<T>& filter,
        std::function<void(Subscriber<T>&, const DataEvent<T>&)> callback) = 0;
    // Notifier: told that a matching event arrived; the event stays queued for reading.
    virtual std::unique_ptr<Subscription> subscribeAsync(
        const DataEventFilter<T>& filter, std::function<void(Subscriber<T>&)> callback) = 0;

protected:
    Subscriber() = default;
    Subscriber(const Subscriber&) = default;
    Subscriber& operator=(const Subscriber&) = default;
};

} // namespace dov::kiv::ps

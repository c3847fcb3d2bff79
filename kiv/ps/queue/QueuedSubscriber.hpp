#pragma once

#include <kiv/ps/queue/detail/QueuedSubscriberImpl.hpp>

#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>

#include <memory>
#include <vector>

namespace dov::kiv::ps::queue {

// Base of a transport's subscriber: the whole queued-subscriber engine under the Subscriber
// interface. Every operation is the engine's; derived classes hand received samples to the
// engine's newData() through `impl`. The engine may outlive this object while subscriptions
// made through it are held.
template <typename T, typename TImpl>
class QueuedSubscriber : public Subscriber<T> {
public:
    explicit QueuedSubscriber(const std::vector<std::shared_ptr<qos::QoS>>& qos)
        : impl(std::make_shared<detail::QueuedSubscriberImpl<T, TImpl>>(qos)) {}

    std::shared_ptr<T> createDataEntity() override { return impl->createDataEntity(); }
    ~QueuedSubscriber() override = default;
    void close() override { impl->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override { return impl->read(maxCount); }
    std::shared_ptr<T> readInstance(const T& instance) override { return impl->readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return impl->readInstance(instance, value); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return impl->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return impl->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return impl->readDataEvents(filter, events, maxCount, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                            std::function<void(Subscriber<T>&, const DataEvent<T>&)> callback) override {
        return impl->subscribe(filter, callback);
    }
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return impl->poll(maxCount, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(
        const DataEventFilter<T>& filter, std::function<void(Subscriber<T>&, const DataEvent<T>&)> callback) override {
        return impl->subscribeAsync(filter, callback);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 std::function<void(Subscriber<T>&)> callback) override {
        return impl->subscribeAsync(filter, callback);
    }

protected:
    const std::shared_ptr<detail::QueuedSubscriberImpl<T, TImpl>> impl;
};

} // namespace dov::kiv::ps::queue

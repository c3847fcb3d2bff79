#pragma once

#include <kiv/zpb/detail/ps/subscriber.hpp>

#include <dov/kiv/ps/Subscriber.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

// The queued subscriber handed to applications, owned by them alone. Holds the only lasting
// share of the real subscriber, which lives under shared ownership so that the runtime can hold
// it by weak reference; destroying the delegator destroys, and so closes, the subscriber.
template <typename T, typename ST>
class ZpbSubscriberDelegator : public dov::kiv::ps::Subscriber<T> {
public:
    using Real = ZpbSubscriber<T, ST>;

    // Returns only with a registered subscriber; when the registration fails, the subscriber is
    // released here and the exception passes on.
    explicit ZpbSubscriberDelegator(std::shared_ptr<Real> subscriber) : realSubscriber(std::move(subscriber)) {
        realSubscriber->init();
    }

    ~ZpbSubscriberDelegator() override = default;

    ZpbSubscriberDelegator(const ZpbSubscriberDelegator&) = delete;
    ZpbSubscriberDelegator& operator=(const ZpbSubscriberDelegator&) = delete;

    std::shared_ptr<T> createDataEntity() override { return realSubscriber->createDataEntity(); }
    void close() override { realSubscriber->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t count) override { return realSubscriber->read(count); }
    std::shared_ptr<T> readInstance(const T& instance) override { return realSubscriber->readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return realSubscriber->readInstance(instance, value); }
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedRead() override { return realSubscriber->loanedRead(); }
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return realSubscriber->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const dov::kiv::ps::DataEventFilter<T>& filter,
                               std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>& events, std::size_t maxCount,
                               const std::chrono::milliseconds& timeout) override {
        return realSubscriber->readDataEvents(filter, events, maxCount, timeout);
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribe(
        const dov::kiv::ps::DataEventFilter<T>& filter,
        std::function<void(dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&)> callback) override {
        return realSubscriber->subscribe(filter, callback);
    }
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return realSubscriber->poll(maxCount, timeout);
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(
        const dov::kiv::ps::DataEventFilter<T>& filter,
        std::function<void(dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&)> callback) override {
        return realSubscriber->subscribeAsync(filter, callback);
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(
        const dov::kiv::ps::DataEventFilter<T>& filter,
        std::function<void(dov::kiv::ps::Subscriber<T>&)> callback) override {
        return realSubscriber->subscribeAsync(filter, callback);
    }

private:
    const std::shared_ptr<Real> realSubscriber;
};

} // namespace dov::kiv::zpb::detail::ps

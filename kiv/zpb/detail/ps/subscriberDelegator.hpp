/*
 * Forwards reads, polls and subscriptions to one shared real subscriber, adding no checks, locks
 * or state of its own. The inherited constructor calls init() through the pointer it is given, so
 * that pointer must not be null, and no call here can precede a completed init(). The inherited
 * close() leaves the pointer set, so later calls still reach the real subscriber, which decides
 * their outcome.
 */
#pragma once

#include <kiv/zpb/detail/ps/subscriber.hpp>
#include <kiv/zpb/detail/ps/subscriberDelegatorBase.hpp>

#include <dov/kiv/ps/Subscriber.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

// The queued subscriber handed to applications; destroying it destroys, and so closes, the
// real subscriber.
template <typename T, typename ST>
class ZpbSubscriberDelegator
    : public ZpbSubscriberDelegatorBase<dov::kiv::ps::Subscriber<T>, ZpbSubscriber<T, ST>> {
    using Base = ZpbSubscriberDelegatorBase<dov::kiv::ps::Subscriber<T>, ZpbSubscriber<T, ST>>;
    using Base::realSubscriber;

public:
    using Base::Base;

    // The unqualified realSubscriber compiles only through the using-declaration above, since the
    // base depends on the template parameters.
    std::shared_ptr<T> createDataEntity() override { return realSubscriber->createDataEntity(); }
    std::vector<std::shared_ptr<T>> read(std::size_t count) override { return realSubscriber->read(count); }
    std::shared_ptr<T> readInstance(const T& instance) override { return realSubscriber->readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return realSubscriber->readInstance(instance, value); }
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedRead() override { return realSubscriber->loanedRead(); }
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return realSubscriber->loanedReadInstance(instance);
    }
    // The caller's own vector is handed on by reference and is not cleared here first.
    std::size_t readDataEvents(const dov::kiv::ps::DataEventFilter<T>& filter,
                               std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>& events, std::size_t maxCount,
                               const std::chrono::milliseconds& timeout) override {
        return realSubscriber->readDataEvents(filter, events, maxCount, timeout);
    }
    // The callback is copied on its way through, and its Subscriber<T>& is whichever object the
    // real subscriber passes, since nothing here substitutes this delegator.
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
    // Overload resolution picks by the callback's parameters: a lambda taking just the subscriber
    // lands here, one also taking an event lands above.
    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(
        const dov::kiv::ps::DataEventFilter<T>& filter,
        std::function<void(dov::kiv::ps::Subscriber<T>&)> callback) override {
        return realSubscriber->subscribeAsync(filter, callback);
    }
};

} // namespace dov::kiv::zpb::detail::ps

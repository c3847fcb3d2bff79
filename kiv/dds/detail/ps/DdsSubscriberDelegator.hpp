#pragma once

#include <kiv/dds/detail/ps/DdsSubscriber.hpp>

#include <dov/kiv/ps/Subscriber.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The Subscriber<T> an application holds: the one lasting share of the DDS subscriber besides
// the subscription handles and loaned entities, to which every operation is passed unchanged.
// Releasing it leaves the subscriber open while a handle or loaned entity still holds it.
template <typename T, typename ST>
class DdsSubscriberDelegator : public dov::kiv::ps::Subscriber<T> {
public:
    explicit DdsSubscriberDelegator(std::shared_ptr<DdsSubscriber<T, ST>> subscriber) : impl(std::move(subscriber)) {}
    ~DdsSubscriberDelegator() override = default;

    DdsSubscriberDelegator(const DdsSubscriberDelegator&) = delete;
    DdsSubscriberDelegator& operator=(const DdsSubscriberDelegator&) = delete;

    std::shared_ptr<T> createDataEntity() override { return real().createDataEntity(); }
    void close() override { real().close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override { return real().read(maxCount); }
    std::shared_ptr<T> readInstance(const T& instance) override { return real().readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return real().readInstance(instance, value); }
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedRead() override { return real().loanedRead(); }
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return real().loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const dov::kiv::ps::DataEventFilter<T>& filter,
                               std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>& events, std::size_t maxCount,
                               const std::chrono::milliseconds& timeout) override {
        return real().readDataEvents(filter, events, maxCount, timeout);
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribe(
        const dov::kiv::ps::DataEventFilter<T>& filter,
        std::function<void(dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&)> callback) override {
        return real().subscribe(filter, std::move(callback));
    }
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return real().poll(maxCount, timeout);
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(
        const dov::kiv::ps::DataEventFilter<T>& filter,
        std::function<void(dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&)> callback) override {
        return real().subscribeAsync(filter, std::move(callback));
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(
        const dov::kiv::ps::DataEventFilter<T>& filter,
        std::function<void(dov::kiv::ps::Subscriber<T>&)> callback) override {
        return real().subscribeAsync(filter, std::move(callback));
    }

    // The subscriber itself, for the binding's own use.
    const std::shared_ptr<DdsSubscriber<T, ST>>& subscriber() const { return impl; }

private:
    // Through the interface, as an application would call it.
    dov::kiv::ps::Subscriber<T>& real() { return *impl; }

    std::shared_ptr<DdsSubscriber<T, ST>> impl;
};

} // namespace dov::kiv::dds::detail::ps

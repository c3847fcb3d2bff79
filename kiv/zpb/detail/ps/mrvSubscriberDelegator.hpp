#pragma once

#include <kiv/zpb/detail/ps/mrvSubscriber.hpp>

#include <dov/kiv/ps/MrvSubscriber.hpp>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

// The most-recent-value subscriber handed to applications, owned by them alone. Holds the only
// lasting share of the real subscriber, which lives under shared ownership so that the runtime
// can hold it by weak reference.
template <typename T, typename ST>
class ZpbMrvSubscriberDelegator : public dov::kiv::ps::MrvSubscriber<T> {
public:
    using Real = ZpbMrvSubscriber<T, ST>;

    // Returns only with a registered subscriber; when the registration fails, the subscriber is
    // released here and the exception passes on.
    explicit ZpbMrvSubscriberDelegator(std::shared_ptr<Real> subscriber) : realSubscriber(std::move(subscriber)) {
        realSubscriber->init();
    }

    ~ZpbMrvSubscriberDelegator() override = default;

    ZpbMrvSubscriberDelegator(const ZpbMrvSubscriberDelegator&) = delete;
    ZpbMrvSubscriberDelegator& operator=(const ZpbMrvSubscriberDelegator&) = delete;

    void close() override { realSubscriber->close(); }
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return realSubscriber->readMostRecent(timeout);
    }

private:
    const std::shared_ptr<Real> realSubscriber;
};

} // namespace dov::kiv::zpb::detail::ps

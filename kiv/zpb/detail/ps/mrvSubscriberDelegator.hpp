#pragma once

#include <kiv/zpb/detail/ps/mrvSubscriber.hpp>
#include <kiv/zpb/detail/ps/subscriberDelegatorBase.hpp>

#include <dov/kiv/ps/MrvSubscriber.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

// The most-recent-value subscriber handed to applications; destroying it destroys the real
// subscriber, which does not unregister.
template <typename T, typename ST>
class ZpbMrvSubscriberDelegator
    : public ZpbSubscriberDelegatorBase<dov::kiv::ps::MrvSubscriber<T>, ZpbMrvSubscriber<T, ST>> {
    using Base = ZpbSubscriberDelegatorBase<dov::kiv::ps::MrvSubscriber<T>, ZpbMrvSubscriber<T, ST>>;

public:
    using Base::Base;

    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return this->realSubscriber->readMostRecent(timeout);
    }
};

} // namespace dov::kiv::zpb::detail::ps

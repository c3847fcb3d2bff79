#pragma once

#include <kiv/ps/queue/QueuedSubscriber.hpp>
#include <kiv/zpb/detail/ps/subscriberBase.hpp>

#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <zpb.pb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

// The queued subscriber of one topic of structure T (zpb entity class ST): hands every accepted
// sample to its queue engine, from which applications read, poll and subscribe. Closes itself
// when nobody closed it.
template <typename T, typename ST>
class ZpbSubscriber
    : public ZpbSubscriberBase<ZpbSubscriber<T, ST>, dov::kiv::ps::queue::QueuedSubscriber<T, ST>, T, ST> {
    using Base = ZpbSubscriberBase<ZpbSubscriber<T, ST>, dov::kiv::ps::queue::QueuedSubscriber<T, ST>, T, ST>;
    friend Base;

public:
    ZpbSubscriber(const std::string& uri, const typename Base::QoSList& qos,
                  const dov::kiv::Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv)
        : Base({"ZpbSubscriber", "ZpbSubscriber socket", "Unregistering ZpbSubscriber from KIV: "}, uri, qos,
               properties, zpbKiv, qos) {}

    ~ZpbSubscriber() override { this->closeUnclosed(); }

private:
    void accept(std::vector<ZpbReceived<ST>>& received) {
        using Arrival = typename dov::kiv::ps::queue::detail::QueuedSubscriberImpl<T, ST>::Arrival;
        arrivals.clear();
        for (auto& message : received) {
            arrivals.push_back(Arrival{std::move(message.sample), message.sourceTimestamp, instanceTag});
        }
        this->impl->newData(arrivals, static_cast<long>(dov::kiv::util::currentTimeMillis()));
        arrivals.clear();
    }

    // The engine's generation of every sample: the publishing side has no instance lifecycle.
    static constexpr int32_t instanceTag = 1;
    // Only the runtime's thread accepts.
    std::vector<typename dov::kiv::ps::queue::detail::QueuedSubscriberImpl<T, ST>::Arrival> arrivals;
};

} // namespace dov::kiv::zpb::detail::ps

#pragma once

#include <kiv/ps/queue/MapMrvSubscriber.hpp>
#include <kiv/zpb/detail/ps/subscriberBase.hpp>

#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <zpb.pb.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

// The most-recent-value subscriber of one topic of structure T (zpb entity class ST): keeps only
// the latest value of each instance, for readMostRecent; the values stay until destruction. No
// QoS applies. Its destructor neither closes nor unregisters: the runtime drops a registration
// whose handler has expired.
template <typename T, typename ST>
class ZpbMrvSubscriber
    : public ZpbSubscriberBase<ZpbMrvSubscriber<T, ST>, dov::kiv::ps::queue::MapMrvSubscriber<T, ST>, T, ST> {
    using Base = ZpbSubscriberBase<ZpbMrvSubscriber<T, ST>, dov::kiv::ps::queue::MapMrvSubscriber<T, ST>, T, ST>;
    friend Base;

public:
    ZpbMrvSubscriber(const std::string& uri, const typename Base::QoSList& qos,
                     const dov::kiv::Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv)
        : Base({"ZpbMrvSubscriber", "subscriber socket", "Unregistering subscriber from KIV: "}, uri, qos,
               properties, zpbKiv) {}

private:
    void accept(std::vector<ZpbReceived<ST>>& received) {
        for (auto& message : received) {
            this->storeValue(std::shared_ptr<ST>(std::move(message.sample)));
        }
    }
};

} // namespace dov::kiv::zpb::detail::ps

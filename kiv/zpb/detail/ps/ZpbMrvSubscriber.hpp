#pragma once

#include <kiv/ps/queue/MapMrvSubscriber.hpp>
#include <kiv/zpb/detail/ps/ZpbSubscriberOf.hpp>

#include <zpb.pb.h>

#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

template <typename T, typename ST>
struct ZpbSubscriberKind<dov::kiv::ps::queue::MapMrvSubscriber<T, ST>> {
    template <typename Subscriber>
    static void accept(Subscriber& subscriber, std::vector<ZpbReceived<ST>>& received) {
        for (auto& message : received) {
            subscriber.storeValue(std::shared_ptr<ST>(std::move(message.sample)));
        }
    }

    static constexpr ZpbSubscriberTexts texts{"ZpbMrvSubscriber", "subscriber socket",
                                              "Unregistering subscriber from KIV: "};
    static constexpr bool closesWhenDestroyed = false;
};

// The most-recent-value subscriber of one topic of structure T (zpb entity class ST): keeps only
// the latest value of each instance, for readMostRecent; the values stay until destruction. No
// QoS applies. Its destructor neither closes nor unregisters: the runtime drops a registration
// whose handler has expired.
template <typename T, typename ST>
using ZpbMrvSubscriber = ZpbSubscriberOf<dov::kiv::ps::queue::MapMrvSubscriber<T, ST>, T, ST>;

} // namespace dov::kiv::zpb::detail::ps

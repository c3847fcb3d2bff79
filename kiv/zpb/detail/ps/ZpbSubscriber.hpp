#pragma once

#include <kiv/ps/queue/QueuedSubscriber.hpp>
#include <kiv/zpb/detail/ps/ZpbSubscriberOf.hpp>

#include <dov/kiv/util/Time.hpp>

#include <zpb.pb.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

template <typename T, typename ST>
struct ZpbSubscriberKind<dov::kiv::ps::queue::QueuedSubscriber<T, ST>> {
    static constexpr ZpbSubscriberTexts texts{"ZpbSubscriber", "ZpbSubscriber socket",
                                              "Unregistering ZpbSubscriber from KIV: "};
    static constexpr bool closesWhenDestroyed = true;
    // The engine's generation of every sample: the publishing side has no instance lifecycle.
    static constexpr int32_t instanceTag = 1;

    // The samples go to the engine together, so that each subscription's callbacks run once
    // for all of them.
    template <typename Subscriber>
    static void accept(Subscriber& subscriber, std::vector<ZpbReceived<ST>>& received) {
        using Engine = dov::kiv::ps::queue::detail::QueuedSubscriberImpl<T, ST>;
        std::vector<typename Engine::Arrival> arrivals;
        arrivals.reserve(received.size());
        for (auto& message : received) {
            arrivals.push_back(Engine::arrival(std::move(message.sample), message.sourceTimestamp, instanceTag));
        }
        subscriber.impl->newData(arrivals, static_cast<long>(dov::kiv::util::currentTimeMillis()));
    }
};

// The queued subscriber of one topic of structure T (zpb entity class ST): hands every accepted
// sample to its queue engine, from which applications read, poll and subscribe. Closes itself
// when nobody closed it.
template <typename T, typename ST>
using ZpbSubscriber = ZpbSubscriberOf<dov::kiv::ps::queue::QueuedSubscriber<T, ST>, T, ST>;

} // namespace dov::kiv::zpb::detail::ps

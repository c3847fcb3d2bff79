#pragma once

#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/SampleBatch.hpp>
#include <kiv/dds/detail/ps/SubscriberRules.hpp>

#include <dov/kiv/ps/Subscriber.hpp>

#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <cstddef>

namespace dov::kiv::dds::detail::ps {

// What poll (DdsSubscriberCore::pollSamples) does with one batch of a subscriber of T (DDS data
// entity class ST): hands every sample of the batch to each synchronous subscription that
// accepts it, subscription after subscription, the batches of several polling threads one
// after the other. A subscription closed meanwhile, or every one once the subscriber is closed,
// is skipped. What a callback throws leaves poll.
template <typename T, typename ST, typename Manager>
void serveBatch(dov::kiv::ps::Subscriber<T>& subscriber, Manager& manager, SampleBatch& batch) {
    using Sample = typename ST::DdsType;
    manager.serveSync([&](const auto& targets) {
        for (const auto& entry : targets) {
            const auto& target = Manager::eventRegistration(*entry);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const eprosima::fastdds::dds::SampleInfo& info = batch.info(i);
                // A sample without data lends no buffer: its address is taken only once the age
                // rule has kept it.
                const auto sample = [&batch, i]() -> Sample& { return *static_cast<Sample*>(batch.sample(i)); };
                if (!batch.kept(i) || !filterAccepts(target.filter, info, [&sample] { return viewOf<ST>(sample()); })) {
                    continue;
                }
                const DdsDataEvent<T> event(sourceSeconds(info), true, viewOf<ST>(sample()),
                                            target.filter.getInstanceState(), instanceEventFrom(info));
                if (!manager.runCallback(*entry, [&] { target.callback(subscriber, event); })) {
                    break;
                }
            }
        }
    });
}

} // namespace dov::kiv::dds::detail::ps

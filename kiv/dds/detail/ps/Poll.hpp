#pragma once

#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/SampleBatch.hpp>
#include <kiv/dds/detail/ps/SubscriberAccess.hpp>
#include <kiv/dds/detail/ps/SubscriberRules.hpp>

#include <dov/kiv/ps/Subscriber.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>
#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace dov::kiv::dds::detail::ps {

// Serves the synchronous subscriptions on the caller's thread until the time-out has passed:
// every time unread data arrives, a batch takes it, the samples held back by the reader
// listener first, a take's worth at a time into `data` (an empty sequence of the sample type),
// and hands each take to `serve`. Once the end is reached a batch ends after the take under
// way, leaving the rest for the next poll: slow callbacks with samples that keep arriving hold
// poll past its time-out by one take's callbacks at most. Returns how many samples were taken,
// delivered or not. A close of the subscriber ends the call early with what it has counted.
// `open()` is asked once the call is inside the subscriber's wait gate; it answers false, and
// the call is refused, when the subscriber is closed. The caller has checked the subscriber's
// state.
std::size_t pollReader(const SubscriberAccess& access, eprosima::fastdds::dds::LoanableCollection& data,
                       FunctionRef<bool()> open, FunctionRef<void(SampleBatch&)> serve, std::size_t maxCount,
                       const std::chrono::milliseconds& timeout);

namespace detail {

// Hands every sample of a batch to each synchronous subscription that accepts it, subscription
// after subscription, the batches of several polling threads one after the other. A
// subscription closed meanwhile, or every one once the subscriber is closed, is skipped. What a
// callback throws leaves poll.
template <typename T, typename ST, typename Manager>
void serveBatch(dov::kiv::ps::Subscriber<T>& subscriber, AgeFilter& age, Manager& manager, SampleBatch& batch) {
    using Sample = typename ST::DdsType;
    manager.serveSync([&](const auto& targets) {
        for (const auto& entry : targets) {
            const auto& target = Manager::eventRegistration(*entry);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const eprosima::fastdds::dds::SampleInfo& info = batch.info(i);
                // A sample without data lends no buffer: its address is taken only once the age
                // rule has kept it.
                const auto sample = [&batch, i]() -> Sample& { return *static_cast<Sample*>(batch.sample(i)); };
                if (!batch.readable(i) || !age.keeps(info) ||
                    !filterAccepts(target.filter, info, [&sample] { return viewOf<ST>(sample()); })) {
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

} // namespace detail

// poll for a subscriber of T (DDS data entity class ST). `managerOf` gives a share of the
// subscription manager once the call is inside the subscriber's wait gate (null when the
// subscriber is closed); the call keeps it to its end, since a callback that closes the
// subscriber does not wait for the call.
template <typename T, typename ST, typename ManagerOf>
std::size_t poll(const SubscriberAccess& access, dov::kiv::ps::Subscriber<T>& subscriber, ManagerOf&& managerOf,
                 std::size_t maxCount, const std::chrono::milliseconds& timeout) {
    decltype(managerOf()) manager;
    eprosima::fastdds::dds::LoanableSequence<typename ST::DdsType> data;
    return pollReader(
        access, data,
        [&] {
            manager = managerOf();
            return manager != nullptr;
        },
        [&](SampleBatch& batch) { detail::serveBatch<T, ST>(subscriber, *access.age, *manager, batch); }, maxCount,
        timeout);
}

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/ReaderWait.hpp>
#include <kiv/dds/detail/ps/SubscriberAccess.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/Deadline.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

namespace detail {

// The samples held back by the reader listener that one batch of poll took, shown as a take's
// samples are.
template <typename Sample>
class HeldBatch {
public:
    explicit HeldBatch(std::vector<typename HeldBackSamples<Sample>::Held>& held) : held(held) {}

    std::size_t size() const { return held.size(); }
    bool readable(std::size_t) const { return true; }
    Sample& sample(std::size_t i) { return *held[i].sample; }
    const eprosima::fastdds::dds::SampleInfo& info(std::size_t i) const { return held[i].info; }

private:
    std::vector<typename HeldBackSamples<Sample>::Held>& held;
};

// Hands every sample of a batch (a LoanedSamples or a HeldBatch) to each synchronous
// subscription that accepts it, subscription after subscription, the batches of several
// polling threads one after the other. A subscription closed meanwhile, or every one once the
// subscriber is closed, is skipped. What a callback throws leaves poll.
template <typename T, typename ST, typename Access, typename Manager, typename Batch>
void serveBatch(const Access& access, Manager& manager, Batch& batch) {
    manager.serveSync([&](const auto& targets) {
        for (const auto& entry : targets) {
            const auto& target = Manager::eventRegistration(*entry);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const eprosima::fastdds::dds::SampleInfo& info = batch.info(i);
                if (!batch.readable(i) || !access.age->keeps(info) ||
                    !filterAccepts(target.filter, info, [&batch, i] { return viewOf<ST>(batch.sample(i)); })) {
                    continue;
                }
                const DdsDataEvent<T> event(sourceSeconds(info), true, viewOf<ST>(batch.sample(i)),
                                            target.filter.getInstanceState(), instanceEventFrom(info));
                if (!manager.runCallback(*entry, [&] { target.callback(*access.subscriber, event); })) {
                    break;
                }
            }
        }
    });
}

// One batch of poll: takes what the subscriber holds, `maxCount` samples at most (0: all that
// wait when the batch begins), the samples held back by the reader listener first, a take's
// worth at a time, and serves the synchronous subscriptions with each take. Once `end` is
// reached the batch ends after the take under way, leaving the rest for the next poll: slow
// callbacks with samples that keep arriving hold poll past its time-out by one take's
// callbacks at most. Returns how many samples were taken.
template <typename T, typename ST, typename Manager>
std::size_t pollBatch(const AccessOf<T, ST>& access, Manager& manager, std::size_t maxCount,
                      const util::SystemDeadline& end) {
    using Sample = typename ST::DdsType;
    const auto over = [&end] { return end.left() == std::chrono::system_clock::duration::zero(); };
    const auto perTake = static_cast<std::size_t>(samplesPerCall(*access.reader));
    std::size_t taken = 0;
    for (;;) {
        const std::size_t ask = maxCount == 0 ? perTake : std::min(perTake, maxCount - taken);
        if (ask == 0) {
            return taken;
        }
        auto held = access.held->take(ask);
        if (held.empty()) {
            break;
        }
        HeldBatch<Sample> batch(held);
        serveBatch<T, ST>(access, manager, batch);
        taken += held.size();
        if (over()) {
            return taken;
        }
    }
    auto& reader = *access.reader;
    return taken + takeLoans<Sample>(
                       reader, maxCount == 0 ? 0 : maxCount - taken,
                       [&reader](eprosima::fastdds::dds::LoanableSequence<Sample>& data,
                                 eprosima::fastdds::dds::SampleInfoSeq& infos, int32_t max) {
                           return reader.take(data, infos, max, states::ANY_SAMPLE, states::ANY_VIEW,
                                              states::ANY_INSTANCE);
                       },
                       [&](LoanedSamples<Sample>& batch) {
                           // A callback of this batch that ends the process leaves the loan to the end.
                           const DdsEnd::Holding lentOut([&] {
                               const auto back = batch.giveBack(reader);
                               if (back != eprosima::fastdds::dds::RETCODE_OK) {
                                   LOG4CPLUS_ERROR(access.logger, "errMsg:Reader failed to return loaned data back to "
                                                                  "the middle-layer. code:"
                                                                      << back);
                               }
                           });
                           serveBatch<T, ST>(access, manager, batch);
                           return !over();
                       },
                       *access.unreadable, access.logger, "Reader take failed in poll. Uri:" + access.uri,
                       "Reader failed to return loaned data back to the middle-layer.");
}

} // namespace detail

// Serves the synchronous subscriptions on the caller's thread until the time-out has passed:
// every time unread data arrives, a batch takes it and hands it to the subscriptions that
// accept it. Returns how many samples were taken, delivered or not. A close of the subscriber
// ends the call early with what it has counted. `managerOf` gives a share of the subscription
// manager once the call is inside the subscriber's wait gate (null when the subscriber is
// closed); the call keeps it to its end, since a callback that closes the subscriber does not
// wait for the call. The caller has checked the subscriber's state.
template <typename T, typename ST, typename ManagerOf>
std::size_t poll(const AccessOf<T, ST>& access, ManagerOf&& managerOf, std::size_t maxCount,
                 const std::chrono::milliseconds& timeout) {
    dov::kiv::util::checkTimeout(timeout, [&] { return "Negative timeout given to poll. Uri:" + access.uri; });
    ReaderWait wait(access, "Delete read condition failed code:");
    // A callback of this call that ends the process leaves the read condition to the end.
    const DdsEnd::Holding condition([&wait] { wait.finish(); });
    const auto manager = managerOf();
    if (manager == nullptr) {
        throw dov::kiv::IllegalStateException("Entity closed Uri: " + access.uri);
    }
    // Every wait lasts until the end at the longest, so the last millisecond is waited, not spun.
    const auto end = readsEnd(timeout);
    std::size_t count = 0;
    while (end.left() > std::chrono::system_clock::duration::zero()) {
        const auto result = wait.waitUntil(end);
        if (result == ReaderWait::Result::Closed) {
            break;
        }
        if (result == ReaderWait::Result::Data) {
            count += detail::pollBatch<T, ST>(access, *manager, maxCount, end);
        }
    }
    wait.finish();
    return count;
}

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/ReaderWait.hpp>
#include <kiv/dds/detail/ps/SubscriberAccess.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/ProcessEnd.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

namespace detail {

// Hands every sample of a batch (`length` samples, `sampleAt(i)` and `infoAt(i)`, readable
// unless `readableAt(i)` says otherwise) to each synchronous subscription that accepts it,
// subscription after subscription, the batches of several polling threads one after the other.
// A subscription closed meanwhile, or every one once the subscriber is closed, is skipped. What
// a callback throws leaves poll.
template <typename T, typename ST, typename Access, typename Manager, typename SampleAt, typename InfoAt,
          typename ReadableAt>
void serveBatch(const Access& access, Manager& manager, std::size_t length, SampleAt&& sampleAt, InfoAt&& infoAt,
                ReadableAt&& readableAt) {
    const std::lock_guard<std::recursive_mutex> batch(manager.syncMutex);
    const auto targets = manager.snapshot(manager.syncSubscriptions);
    for (const auto& target : targets) {
        for (std::size_t i = 0; i < length; ++i) {
            const eprosima::fastdds::dds::SampleInfo& info = infoAt(i);
            if (!readableAt(i) || !deliverable(access, info) ||
                !filterAccepts<T, ST>(target->filter, sampleAt(i), info)) {
                continue;
            }
            const DdsDataEvent<T> event(sourceSeconds(info), true, viewOf<ST>(sampleAt(i)),
                                        target->filter.getInstanceState(), instanceEventFrom(info));
            if (!manager.runCallback(*target, [&] { target->callback(*access.subscriber, event); })) {
                break;
            }
        }
    }
}

// One batch of poll: takes what the subscriber holds, `maxCount` samples at most (0: all that
// wait when the batch begins, in as many takes as Fast DDS needs for them), the samples held
// back by the reader listener first, and serves the synchronous subscriptions with them.
// Returns how many samples were taken.
template <typename T, typename ST, typename Manager>
std::size_t pollBatch(const AccessOf<T, ST>& access, Manager& manager,
                      std::size_t maxCount) {
    using Sample = typename ST::DdsType;
    auto held = access.held->take(maxCount);
    if (!held.empty()) {
        serveBatch<T, ST>(
            access, manager, held.size(), [&held](std::size_t i) -> Sample& { return *held[i].sample; },
            [&held](std::size_t i) -> const eprosima::fastdds::dds::SampleInfo& { return held[i].info; },
            [](std::size_t) { return true; });
    }
    std::size_t taken = held.size();
    const std::size_t bound =
        maxCount != 0 ? maxCount : taken + static_cast<std::size_t>(access.reader->get_unread_count());
    while (taken < bound) {
        const auto left = static_cast<int64_t>(bound - taken);
        LoanedBatch<Sample> batch(access.reader, *access.unreadable, access.logger,
                                  "Reader failed to return loaned data back to the middle-layer.");
        const ProcessEnd::Holding lentOut([&batch] { batch.returnNow(); });
        const int32_t code =
            batch.take(static_cast<int32_t>(std::min<int64_t>(left, std::numeric_limits<int32_t>::max())));
        if (code == retcode::NO_DATA) {
            break;
        }
        if (code != retcode::OK) {
            const std::string message =
                "Reader take failed in poll. Uri:" + access.uri + " code:" + std::to_string(code);
            if (access.logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
                LOG4CPLUS_ERROR(access.logger, "errMsg:" << message);
            }
            throw std::runtime_error(message);
        }
        serveBatch<T, ST>(
            access, manager, static_cast<std::size_t>(batch.length()),
            [&batch](std::size_t i) -> Sample& { return batch.sample(static_cast<int32_t>(i)); },
            [&batch](std::size_t i) -> const eprosima::fastdds::dds::SampleInfo& {
                return batch.info(static_cast<int32_t>(i));
            },
            [&batch](std::size_t i) { return batch.readable(static_cast<int32_t>(i)); });
        taken += static_cast<std::size_t>(batch.length());
        const int32_t returned = batch.returnNow();
        if (returned != retcode::OK) {
            throw std::runtime_error("Reader failed to return loaned data back to the middle-layer. code:" +
                                     std::to_string(returned));
        }
    }
    return taken;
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
    if (timeout.count() < 0) {
        throw dov::kiv::KivException("Negative timeout given to poll. Uri:" + access.uri);
    }
    ReaderWait wait(access, "Delete read condition failed code:");
    // A callback of this call that ends the process leaves the read condition to the end.
    const ProcessEnd::Holding condition([&wait] { wait.finish(); });
    const auto manager = managerOf();
    if (manager == nullptr) {
        throw dov::kiv::IllegalStateException("Entity closed Uri: " + access.uri);
    }
    // The call ends at the first moment 1 ms or more past the deadline; every wait lasts until
    // then at the longest, so the last millisecond is waited, not spun.
    const auto end = std::chrono::system_clock::now() + std::chrono::nanoseconds(timeout) + std::chrono::milliseconds(1);
    std::size_t count = 0;
    for (;;) {
        const auto left = end - std::chrono::system_clock::now();
        if (left.count() <= 0) {
            break;
        }
        const auto result = wait.wait(left);
        if (result == ReaderWait::Result::Closed) {
            break;
        }
        if (result == ReaderWait::Result::Data) {
            count += detail::pollBatch<T, ST>(access, *manager, maxCount);
        }
    }
    wait.finish();
    return count;
}

} // namespace dov::kiv::dds::detail::ps

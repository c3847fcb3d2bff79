#pragma once

#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/ReaderWait.hpp>
#include <kiv/dds/detail/ps/SubscriberAccess.hpp>

#include <dov/kiv/KivException.hpp>

#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace dov::kiv::dds::detail::ps {

namespace detail {

// One batch of poll: takes what the reader holds, `maxCount` samples at most (0: all), and
// hands every sample to each synchronous subscription that accepts it, subscription after
// subscription. Returns how many samples were taken.
template <typename T, typename ST>
std::size_t pollBatch(const SubscriberAccess<T>& access, std::size_t maxCount) {
    using Sample = typename ST::DdsType;
    std::size_t taken = 0;
    for (;;) {
        const int64_t left = maxCount == 0 ? -1 : static_cast<int64_t>(maxCount - taken);
        if (left == 0) {
            break;
        }
        LoanedBatch<Sample> batch(access.reader, access.logger,
                                  "Reader failed to return loaned data back to the middle-layer.");
        const int32_t code = batch.take(left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left), states::ANY_SAMPLE,
                                        states::ANY_VIEW, states::ANY_INSTANCE);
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
        for (const auto& record : access.registry->syncRecords()) {
            for (int32_t i = 0; i < batch.length(); ++i) {
                const auto& info = batch.info(i);
                if (!deliverable(access, info) ||
                    !filterAccepts<T, ST>(record->filter, batch.sample(i), info)) {
                    continue;
                }
                const DdsDataEvent<T> event(viewOf<ST>(batch.sample(i)), true, record->filter.instanceState,
                                            instanceEventFrom(info), sourceSeconds(info));
                if (!record->call(*access.subscriber, event)) {
                    break;
                }
            }
        }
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
// accept it. Returns how many samples were taken, delivered or not. Ends early, with what it
// has counted, when the subscriber is closed. The caller has checked the subscriber's state.
template <typename T, typename ST>
std::size_t poll(const SubscriberAccess<T>& access, std::size_t maxCount, const std::chrono::milliseconds& timeout) {
    if (timeout.count() < 0) {
        throw dov::kiv::KivException("Negative timeout given to poll. Uri:" + access.uri);
    }
    ReaderWait<T> wait(access, "Delete read condition failed code:");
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
        if (result == ReaderWait<T>::Result::Closed) {
            break;
        }
        if (result == ReaderWait<T>::Result::Data) {
            count += detail::pollBatch<T, ST>(access, maxCount);
        }
    }
    wait.finish();
    return count;
}

} // namespace dov::kiv::dds::detail::ps

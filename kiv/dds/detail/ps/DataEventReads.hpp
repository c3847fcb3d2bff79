#pragma once

#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/ReaderWait.hpp>
#include <kiv/dds/detail/ps/ReadUnderWay.hpp>
#include <kiv/dds/detail/ps/SubscriberAccess.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/util/Deadline.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

template <typename T>
using DataEvents = std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>;

// Takes what the subscriber holds, up to `limit` samples (-1: all that wait when it begins),
// and appends a data event that owns a copy of its sample for every sample with data that
// could be read, is young enough and that the filter accepts. The samples held back by the
// reader listener come first, then the reader's, a take's worth at a time.
template <typename T, typename ST>
std::size_t readDataEventsCache(const AccessOf<T, ST>& access, const dov::kiv::ps::DataEventFilter<T>& filter,
                                DataEvents<T>& events, int32_t limit) {
    using Sample = typename ST::DdsType;
    std::size_t count = 0;
    // `sample()` is asked only of a sample with data: one without lends no sample buffer.
    const auto append = [&](const eprosima::fastdds::dds::SampleInfo& info, auto&& sample, auto&& entity) {
        if (access.age->keeps(info) && filterAccepts(filter, info, [&sample] { return viewOf<ST>(sample()); })) {
            events.push_back(std::make_shared<DdsDataEvent<T>>(sourceSeconds(info), true, entity(),
                                                               filter.instanceState,
                                                               dov::kiv::ps::InstanceEvent::UPDATE));
            ++count;
        }
    };
    int64_t left = limit < 0 ? -1 : limit;
    if (left != 0) {
        auto held = access.held->take(left < 0 ? 0 : static_cast<std::size_t>(left));
        for (auto& entry : held) {
            append(
                entry.info, [&entry]() -> Sample& { return *entry.sample; },
                [&entry] { return std::make_shared<ST>(std::move(entry.sample)); });
        }
        if (left > 0) {
            left -= static_cast<int64_t>(held.size());
        }
    }
    if (left == 0) {
        return count;
    }
    auto& reader = *access.reader;
    takeLoans<Sample>(
        reader, left < 0 ? 0 : static_cast<std::size_t>(left),
        [&reader](eprosima::fastdds::dds::LoanableSequence<Sample>& data, eprosima::fastdds::dds::SampleInfoSeq& infos,
                  int32_t max) {
            return reader.take(data, infos, max, states::ANY_SAMPLE, states::ANY_VIEW, states::ANY_INSTANCE);
        },
        [&](LoanedSamples<Sample>& batch) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (batch.readable(i)) {
                    append(
                        batch.info(i), [&batch, i]() -> Sample& { return batch.sample(i); },
                        [&batch, i] { return createDataEntityFrom<T, ST>(batch.sample(i)); });
                }
            }
            return true;
        },
        *access.unreadable, access.logger, "Reader take failed for dds subscriber's readDataEventsCache. Uri:" + access.uri,
        "Reader failed to return loaned data back to the middle-layer.");
    return count;
}

namespace detail {

inline int32_t countLimit(std::size_t limit) {
    return limit > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())
               ? std::numeric_limits<int32_t>::max()
               : static_cast<int32_t>(limit);
}

} // namespace detail

// Collects data events until the time-out has passed or, with a count limit (0: none), until
// there are that many. Each wait lasts up to the end (readsEnd): arriving data or a close of
// the subscriber ends it earlier, so nothing is gained by waking up in between. A failed wait
// is logged with "errMsg:" only without a count limit.
template <typename T, typename ST>
std::size_t readDataEventsUntilDeadline(const AccessOf<T, ST>& access, const dov::kiv::ps::DataEventFilter<T>& filter,
                                        DataEvents<T>& events, std::size_t limit,
                                        const std::chrono::milliseconds& timeout) {
    ReaderWait wait(access, "Deleting read condition failed code: ");
    const auto end = readsEnd(timeout);
    std::size_t count = 0;
    while ((limit == 0 || count < limit) && end.left() > std::chrono::system_clock::duration::zero()) {
        const auto result = wait.waitUntil(end, limit == 0);
        if (result == ReaderWait::Result::Closed) {
            break;
        }
        if (result == ReaderWait::Result::Data) {
            count += readDataEventsCache<T, ST>(access, filter, events,
                                                limit == 0 ? -1 : detail::countLimit(limit - count));
        }
    }
    wait.finish();
    return count;
}

// Collects data events until there are `limit` of them, however long that takes.
template <typename T, typename ST>
std::size_t readDataEventsUntilEventCountLimit(const AccessOf<T, ST>& access,
                                               const dov::kiv::ps::DataEventFilter<T>& filter,
                                               DataEvents<T>& events, std::size_t limit) {
    ReaderWait wait(access, "Deleting read condition failed code: ");
    std::size_t count = 0;
    // Whatever is already waiting counts, then every wake-up by unread data.
    count += readDataEventsCache<T, ST>(access, filter, events, detail::countLimit(limit - count));
    while (count < limit) {
        const auto result = wait.waitForever();
        if (result == ReaderWait::Result::Closed) {
            break;
        }
        if (result == ReaderWait::Result::Data) {
            count += readDataEventsCache<T, ST>(access, filter, events, detail::countLimit(limit - count));
        }
    }
    wait.finish();
    return count;
}

// Appends the data events that the filter accepts, at once (no count limit, no time-out) or
// by waiting for the count limit (0: none), the time-out (0: none) or the first of both.
// The caller has checked the subscriber's state.
template <typename T, typename ST>
std::size_t readDataEvents(const AccessOf<T, ST>& access, const dov::kiv::ps::DataEventFilter<T>& filter,
                           DataEvents<T>& events, std::size_t limit, const std::chrono::milliseconds& timeout) {
    dov::kiv::util::checkTimeout(timeout, [&] { return "Negative timeout given to readDataEvents. Uri:" + access.uri; });
    if (limit == 0 && timeout.count() == 0) {
        const ReadUnderWay reading(access.uri);
        return readDataEventsCache<T, ST>(access, filter, events, -1);
    }
    if (timeout.count() == 0) {
        return readDataEventsUntilEventCountLimit<T, ST>(access, filter, events, limit);
    }
    return readDataEventsUntilDeadline<T, ST>(access, filter, events, limit, timeout);
}

} // namespace dov::kiv::dds::detail::ps

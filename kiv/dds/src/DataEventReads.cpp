#include "LoanBatches.hpp"
#include "ReadUnderWay.hpp"
#include "ReaderLoops.hpp"
#include "ReaderWait.hpp"

#include <dov/kiv/util/Deadline.hpp>

#include <cstdint>
#include <limits>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

namespace {

using Append = FunctionRef<std::size_t(SampleBatch&)>;

int32_t countLimit(std::size_t limit) {
    return limit > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                                 : static_cast<int32_t>(limit);
}

// Takes what the subscriber holds, up to `limit` samples (-1: all that wait when it begins),
// and hands it to `append`: the samples held back by the reader listener first, then the
// reader's, a take's worth at a time.
std::size_t readCache(const SubscriberAccess& access, fdds::LoanableCollection& data, Append append, int32_t limit) {
    std::size_t count = 0;
    int64_t left = limit < 0 ? -1 : limit;
    if (left != 0) {
        auto held = access.held->take(left < 0 ? 0 : static_cast<std::size_t>(left));
        SampleBatch batch(held, *access.age);
        count += append(batch);
        if (left > 0) {
            left -= static_cast<int64_t>(held.size());
        }
    }
    if (left == 0) {
        return count;
    }
    auto& reader = *access.reader;
    const auto take = [&reader](fdds::LoanableCollection& into, fdds::SampleInfoSeq& infos, int32_t max) {
        return reader.take(into, infos, max, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE,
                           fdds::ANY_INSTANCE_STATE);
    };
    const auto visit = [&](LoanedSamples& loaned) {
        SampleBatch batch(loaned, *access.age);
        count += append(batch);
        return true;
    };
    takeLoans(reader, left < 0 ? 0 : static_cast<std::size_t>(left), data, take, visit, *access.unreadable,
              access.logger, "Reader take failed for dds subscriber's readDataEventsCache. Uri:" + access.uri,
              "Reader failed to return loaned data back to the middle-layer.");
    return count;
}

// Collects data events until the time-out has passed or, with a count limit (0: none), until
// there are that many. Nothing is gained by waking up before the end: arriving data or a close
// ends each wait earlier.
std::size_t readUntilDeadline(const SubscriberAccess& access, fdds::LoanableCollection& data, Append append,
                              std::size_t limit, const std::chrono::milliseconds& timeout) {
    ReaderWait wait(access, "Deleting read condition failed code: ");
    const auto end = readsEnd(timeout);
    std::size_t count = 0;
    while ((limit == 0 || count < limit) && end.left() > std::chrono::system_clock::duration::zero()) {
        const auto result = wait.waitUntil(end, limit == 0);
        if (result == ReaderWait::Result::Closed) {
            break;
        }
        if (result == ReaderWait::Result::Data) {
            count += readCache(access, data, append, limit == 0 ? -1 : countLimit(limit - count));
        }
    }
    wait.finish();
    return count;
}

// Collects data events until there are `limit` of them, however long that takes.
std::size_t readUntilCount(const SubscriberAccess& access, fdds::LoanableCollection& data, Append append,
                           std::size_t limit) {
    ReaderWait wait(access, "Deleting read condition failed code: ");
    // Whatever is already waiting counts, then every wake-up by unread data.
    std::size_t count = readCache(access, data, append, countLimit(limit));
    while (count < limit) {
        const auto result = wait.waitForever();
        if (result == ReaderWait::Result::Closed) {
            break;
        }
        if (result == ReaderWait::Result::Data) {
            count += readCache(access, data, append, countLimit(limit - count));
        }
    }
    wait.finish();
    return count;
}

} // namespace

std::size_t readDataEventsOf(const SubscriberAccess& access, fdds::LoanableCollection& data, Append append,
                             std::size_t limit, const std::chrono::milliseconds& timeout) {
    dov::kiv::util::checkTimeout(timeout,
                                 [&] { return "Negative timeout given to readDataEvents. Uri:" + access.uri; });
    if (limit == 0 && timeout.count() == 0) {
        const ReadUnderWay reading(access.uri);
        return readCache(access, data, append, -1);
    }
    if (timeout.count() == 0) {
        return readUntilCount(access, data, append, limit);
    }
    return readUntilDeadline(access, data, append, limit, timeout);
}

} // namespace dov::kiv::dds::detail::ps

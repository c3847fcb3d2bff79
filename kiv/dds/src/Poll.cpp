#include "LoanBatches.hpp"
#include "ReaderLoops.hpp"
#include "ReaderWait.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/Deadline.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

namespace {

// One batch of poll: takes what the subscriber holds, `maxCount` samples at most (0: all that
// wait when the batch begins), and serves the synchronous subscriptions with each take.
std::size_t pollBatch(const SubscriberAccess& access, fdds::LoanableCollection& data,
                      FunctionRef<void(SampleBatch&)> serve, std::size_t maxCount, const util::SystemDeadline& end) {
    const auto over = [&end] { return end.left() == std::chrono::system_clock::duration::zero(); };
    auto& reader = *access.reader;
    const auto perTake = static_cast<std::size_t>(samplesPerCall(reader));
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
        SampleBatch batch(held, *access.age);
        serve(batch);
        taken += held.size();
        if (over()) {
            return taken;
        }
    }
    const auto take = [&reader](fdds::LoanableCollection& into, fdds::SampleInfoSeq& infos, int32_t max) {
        return reader.take(into, infos, max, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE,
                           fdds::ANY_INSTANCE_STATE);
    };
    const auto visit = [&](LoanedSamples& loaned) {
        // A callback of this batch that ends the process leaves the loan to the end.
        const DdsEnd::Holding lentOut([&] {
            const auto back = loaned.giveBack(reader);
            if (back != fdds::RETCODE_OK) {
                LOG4CPLUS_ERROR(access.logger, "errMsg:Reader failed to return loaned data back to "
                                               "the middle-layer. code:"
                                                   << back);
            }
        });
        SampleBatch batch(loaned, *access.age);
        serve(batch);
        return !over();
    };
    return taken + takeLoans(reader, maxCount == 0 ? 0 : maxCount - taken, data, take, visit, *access.unreadable,
                             access.logger, "Reader take failed in poll. Uri:" + access.uri,
                             "Reader failed to return loaned data back to the middle-layer.");
}

} // namespace

std::size_t pollReader(const SubscriberAccess& access, fdds::LoanableCollection& data, FunctionRef<bool()> open,
                       FunctionRef<void(SampleBatch&)> serve, std::size_t maxCount,
                       const std::chrono::milliseconds& timeout) {
    dov::kiv::util::checkTimeout(timeout, [&] { return "Negative timeout given to poll. Uri:" + access.uri; });
    ReaderWait wait(access, "Delete read condition failed code:");
    // A callback of this call that ends the process leaves the read condition to the end.
    const DdsEnd::Holding condition([&wait] { wait.finish(); });
    if (!open()) {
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
            count += pollBatch(access, data, serve, maxCount, end);
        }
    }
    wait.finish();
    return count;
}

} // namespace dov::kiv::dds::detail::ps

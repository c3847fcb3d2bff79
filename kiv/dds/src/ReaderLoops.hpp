#pragma once

#include "SubscriberAccess.hpp"

#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/SampleBatch.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>

#include <chrono>
#include <cstddef>

namespace dov::kiv::dds::detail::ps {

// Collects data events at once (no count limit, no time-out) or by waiting for the count limit
// (0: none), the time-out (0: none) or the first of both. Each read takes what the subscriber
// holds, up to what the count still lacks, the samples held back by the reader listener first,
// then the reader's, a take's worth at a time into `data` (an empty sequence of the sample
// type), and hands each batch to `append`, which answers how many events it appended. Each wait
// lasts up to the end (readsEnd): arriving data or a close of the subscriber ends it earlier. A
// failed wait is logged with "errMsg:" only without a count limit. The caller has checked the
// subscriber's state.
std::size_t readDataEventsOf(const SubscriberAccess& access, eprosima::fastdds::dds::LoanableCollection& data,
                             FunctionRef<std::size_t(SampleBatch&)> append, std::size_t limit,
                             const std::chrono::milliseconds& timeout);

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

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/SampleBatch.hpp>
#include <kiv/dds/detail/ps/SubscriberAccess.hpp>
#include <kiv/dds/detail/ps/SubscriberRules.hpp>

#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>
#include <fastdds/dds/core/LoanableSequence.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace dov::kiv::dds::detail::ps {

template <typename T>
using DataEvents = std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>;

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

// readDataEvents for a subscriber of T (DDS data entity class ST): appends a data event that
// owns its sample for every sample with data that could be read, is young enough and that the
// filter accepts; a held-back sample moves into its event, one of the reader is copied.
template <typename T, typename ST>
std::size_t readDataEvents(const SubscriberAccess& access, const dov::kiv::ps::DataEventFilter<T>& filter,
                           DataEvents<T>& events, std::size_t limit, const std::chrono::milliseconds& timeout) {
    using Sample = typename ST::DdsType;
    const auto append = [&](SampleBatch& batch) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& info = batch.info(i);
            // The sample is asked of one with data only: one without lends no sample buffer.
            if (!batch.readable(i) || !access.age->keeps(info) ||
                !filterAccepts(filter, info, [&] { return viewOf<ST>(*static_cast<Sample*>(batch.sample(i))); })) {
                continue;
            }
            auto* held = batch.heldAt(i);
            std::shared_ptr<T> entity = held != nullptr
                                            ? std::make_shared<ST>(HeldBackSamples<Sample>::owned(*held))
                                            : createDataEntityFrom<T, ST>(*static_cast<Sample*>(batch.sample(i)));
            events.push_back(std::make_shared<DdsDataEvent<T>>(sourceSeconds(info), true, std::move(entity),
                                                               filter.instanceState,
                                                               dov::kiv::ps::InstanceEvent::UPDATE));
            ++count;
        }
        return count;
    };
    eprosima::fastdds::dds::LoanableSequence<Sample> data;
    return readDataEventsOf(access, data, append, limit, timeout);
}

} // namespace dov::kiv::dds::detail::ps

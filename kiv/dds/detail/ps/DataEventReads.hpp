#pragma once

#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/SampleBatch.hpp>
#include <kiv/dds/detail/ps/SubscriberRules.hpp>

#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace dov::kiv::dds::detail::ps {

template <typename T>
using DataEvents = std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>;

// A new entity of class ST of sample i of a batch, one the age rule kept: a held-back sample
// moves into it, one of the reader is copied.
template <typename T, typename ST>
std::shared_ptr<T> entityOf(SampleBatch& batch, std::size_t i) {
    using Sample = typename ST::DdsType;
    auto* held = batch.heldAt(i);
    return held != nullptr ? std::make_shared<ST>(HeldBackSamples<Sample>::owned(*held))
                           : createDataEntityFrom<T, ST>(*static_cast<Sample*>(batch.sample(i)));
}

// What readDataEvents (DdsSubscriberCore::readEvents) does with one batch of a subscriber of T
// (DDS data entity class ST): appends a data event that owns its sample for every sample with
// data that could be read, is young enough and that the filter accepts; how many it appended.
template <typename T, typename ST>
std::size_t appendEvents(const dov::kiv::ps::DataEventFilter<T>& filter, DataEvents<T>& events, SampleBatch& batch) {
    using Sample = typename ST::DdsType;
    std::size_t count = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& info = batch.info(i);
        // The sample is asked of one with data only: one without lends no sample buffer.
        if (!batch.kept(i) ||
            !filterAccepts(filter, info, [&] { return viewOf<ST>(*static_cast<Sample*>(batch.sample(i))); })) {
            continue;
        }
        events.push_back(std::make_shared<DdsDataEvent<T>>(sourceSeconds(info), true, entityOf<T, ST>(batch, i),
                                                           filter.instanceState, dov::kiv::ps::InstanceEvent::UPDATE));
        ++count;
    }
    return count;
}

} // namespace dov::kiv::dds::detail::ps

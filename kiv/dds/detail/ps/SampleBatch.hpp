#pragma once

#include <kiv/dds/detail/ps/AgeFilter.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>

#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <cstddef>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// One batch of samples that a read, poll or readDataEvents hands to the typed shell in one call: the
// samples of one loaned take, or samples that the reader listener held back, judged by the
// subscriber's age rule `age`. The shell sees each sample as the address of its DDS sample; a
// held one it may also take the ownership of.
class SampleBatch {
public:
    SampleBatch(LoanedSamples& loaned, AgeFilter& age) : loaned(&loaned), age(&age) {}
    SampleBatch(std::vector<HeldBackQueue::Held>& held, AgeFilter& age) : held(&held), age(&age) {}

    std::size_t size() const { return loaned != nullptr ? loaned->size() : held->size(); }
    // Whether the sample could be read; one that could not is never handed on.
    bool readable(std::size_t i) const { return loaned == nullptr || loaned->readable(i); }
    // Whether the sample may be handed on: it could be read, carries data and is young enough.
    bool kept(std::size_t i) const { return readable(i) && age->keeps(info(i)); }
    // A sample with data: one without (an instance's end) lends no sample buffer.
    void* sample(std::size_t i) const { return loaned != nullptr ? loaned->sample(i) : (*held)[i].sample.get(); }
    const eprosima::fastdds::dds::SampleInfo& info(std::size_t i) const {
        return loaned != nullptr ? loaned->info(i) : (*held)[i].info;
    }
    // The held entry of sample i, whose sample an entity may own; none in a loaned batch.
    HeldBackQueue::Held* heldAt(std::size_t i) const { return held != nullptr ? &(*held)[i] : nullptr; }

private:
    LoanedSamples* loaned = nullptr;
    std::vector<HeldBackQueue::Held>* held = nullptr;
    AgeFilter* age;
};

} // namespace dov::kiv::dds::detail::ps

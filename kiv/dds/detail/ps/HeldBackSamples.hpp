#pragma once

#include <kiv/dds/detail/binding/Sample.hpp>
#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/WaitGate.hpp>

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// Whether samples held back for the subscriber's reads should end a wait: the waits of poll
// and readDataEvents look at this besides their read condition on the reader.
class HeldBackWake {
public:
    // A held sample of an alive instance ends a wait, as an unread sample of an alive instance
    // in the reader does; samples of instances that are gone do not.
    bool pending() const noexcept { return aliveHeld.load() > 0; }

protected:
    std::atomic<std::size_t> aliveHeld{0};
};

// The samples that the reader listener took from the DataReader and that no asynchronous
// subscription accepted: what the subscriber's own reads would have found in the reader had
// the listener not taken it.
//
// Fast DDS can neither take one chosen sample nor read one without marking it read, so while
// asynchronous or notifier subscriptions exist the listener takes every sample that arrives,
// offers it to the asynchronous subscriptions and keeps here, with its sample information,
// every sample that none of them accepted (samples without data and samples too old included:
// the reads judge them as they judge the reader's). Notifiers are told from what is kept here,
// so no read of theirs marks a sample read before an asynchronous subscription could take it.
// Every read path (read, instance reads, loaned reads, poll, readDataEvents and its cache)
// serves these first, oldest first, then what is still in the reader, so that the subscriber
// sees its samples in the order they arrived. A sample kept here of an alive instance wakes the
// waits under way.
//
// The bound is the reader's history: with KEEP_LAST, at most `depth` samples per instance,
// the oldest of the instance going first; with either kind, at most `max_samples` in all and,
// for KEEP_ALL, at most `max_samples_per_instance` per instance, a sample beyond them being
// refused as the reader refuses it. A bound of 0 or less (LENGTH_UNLIMITED) is none, as for
// the reader. Every sample dropped for the bound is counted and logged at WARN: the first at
// once, then at most one line every 10 s with the count since the last one.
class HeldBackQueue : public HeldBackWake {
public:
    // A held sample, owned with the deleter of its type.
    using Owned = std::unique_ptr<void, void (*)(void*)>;
    struct Held {
        Owned sample;
        eprosima::fastdds::dds::SampleInfo info;
    };

    HeldBackQueue(const eprosima::fastdds::dds::DataReaderQos& qos, std::shared_ptr<WaitGate> waits,
                  log4cplus::Logger logger, std::string uri);
    ~HeldBackQueue();

    HeldBackQueue(const HeldBackQueue&) = delete;
    HeldBackQueue& operator=(const HeldBackQueue&) = delete;

    // Keeps a sample that no asynchronous subscription accepted; `make()` moves it into a
    // sample of its own, asked only when the bound leaves room for it.
    void keep(FunctionRef<Owned()> make, const eprosima::fastdds::dds::SampleInfo& info);

    // The oldest samples, up to `maxCount` (0: all), in the order they arrived.
    std::vector<Held> take(std::size_t maxCount);

    // The oldest sample of one instance, if one is held.
    std::optional<Held> takeInstance(const eprosima::fastdds::rtps::InstanceHandle_t& handle);

    // Whether some held sample satisfies `test(sample, info)`.
    bool any(FunctionRef<bool(void*, const eprosima::fastdds::dds::SampleInfo&)> test) const;

    // Lets every held sample go, with a last line for drops not logged yet.
    void clear();

private:
    struct State;
    const std::unique_ptr<State> state;
};

// The held-back samples of a subscriber of the DDS sample type Sample: what of them touches
// the type.
template <typename Sample>
class HeldBackSamples : public HeldBackQueue {
public:
    using HeldBackQueue::HeldBackQueue;

    // Keeps a sample that no asynchronous subscription accepted; `sample` is moved from.
    void keep(Sample&& sample, const eprosima::fastdds::dds::SampleInfo& info) {
        HeldBackQueue::keep([&sample] { return Owned(new Sample(std::move(sample)), &release); }, info);
    }

    // Whether some held sample satisfies `test(sample, info)`.
    template <typename Test>
    bool any(Test&& test) const {
        return HeldBackQueue::any([&test](void* sample, const eprosima::fastdds::dds::SampleInfo& info) {
            return test(*static_cast<Sample*>(sample), info);
        });
    }

    // The sample of a held entry, as a data entity owns it.
    static binding::SampleHolder<Sample> owned(Held& entry) {
        return binding::SampleHolder<Sample>(static_cast<Sample*>(entry.sample.release()),
                                             &binding::ddsSampleDeleter<Sample>);
    }

private:
    static void release(void* sample) noexcept { delete static_cast<Sample*>(sample); }
};

} // namespace dov::kiv::dds::detail::ps

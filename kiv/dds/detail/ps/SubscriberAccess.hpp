#pragma once

#include <kiv/dds/detail/binding/Sample.hpp>
#include <kiv/dds/detail/binding/UnreadableSamples.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>
#include <kiv/dds/detail/ps/WaitGate.hpp>
#include <kiv/dds/detail/ps/subscriberRules.hpp>

#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The bit values of Fast DDS's sample, view and instance states, as the readers pass them.
namespace states {
constexpr uint16_t NOT_READ = 2;
constexpr uint16_t ANY_SAMPLE = 3;
constexpr uint16_t ANY_VIEW = 3;
constexpr uint16_t ALIVE = 1;
constexpr uint16_t ANY_INSTANCE = 7;
} // namespace states

namespace retcode {
constexpr int32_t OK = 0;
constexpr int32_t TIMEOUT = 10;
constexpr int32_t NO_DATA = 11;
} // namespace retcode

// What the data-event reads and poll use of a subscriber of T (DDS sample type Sample), copied
// at the start of a call. The reader and the held-back samples are shared, so that a call under
// way keeps them when the subscriber is closed meanwhile.
template <typename T, typename Sample>
struct SubscriberAccess {
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    // The subscriber itself, as every callback receives it.
    dov::kiv::ps::Subscriber<T>* subscriber = nullptr;
    // The Latency and Deadline QoS in milliseconds; 0 or less sets no bound.
    int32_t latencyMs = 0;
    int32_t deadlineMs = 0;
    std::string uri;
    log4cplus::Logger logger;
    // The subscriber's waits, which its close ends.
    std::shared_ptr<WaitGate> waits;
    // What the reader listener took and held back for the subscriber's reads; served first.
    std::shared_ptr<HeldBackSamples<Sample>> held;
    // The judge of the samples that could not be read.
    std::shared_ptr<UnreadableDrops> unreadable;
};

// The access to a subscriber of T whose DDS data entity class is ST.
template <typename T, typename ST>
using AccessOf = SubscriberAccess<T, typename ST::DdsType>;

// A data entity that views a sample someone else owns.
template <typename ST>
std::shared_ptr<ST> viewOf(typename ST::DdsType& sample) {
    using Sample = typename ST::DdsType;
    return std::make_shared<ST>(binding::SampleHolder<Sample>(&sample, &binding::noOpDeleter<Sample>));
}

// Whether the filter accepts the sample by its instance, instance state and instance event.
// The instance is compared by the keyEquals of an entity that views the sample.
template <typename T, typename ST>
bool filterAccepts(const dov::kiv::ps::DataEventFilter<T>& filter, typename ST::DdsType& sample,
                   const eprosima::fastdds::dds::SampleInfo& info) {
    if (filter.instance && !viewOf<ST>(sample)->keyEquals(*filter.instance)) {
        return false;
    }
    return matchInstanceState(info, filter) && matchInstanceEvent(info, filter);
}

// Whether a sample carries data and is young enough for the subscriber's Latency and Deadline.
template <typename Access>
bool deliverable(const Access& access, const eprosima::fastdds::dds::SampleInfo& info) {
    return isKept(ageVerdict(info, access.latencyMs, access.deadlineMs));
}

// Samples and their information lent by one take; the loan goes back when the batch ends,
// however it ends. A failed return is logged; returnNow() also reports it. Samples that could
// not be read are dropped by `unreadable` as the take hands them out and are not readable().
template <typename Sample>
class LoanedBatch {
public:
    LoanedBatch(std::shared_ptr<eprosima::fastdds::dds::DataReader> reader, UnreadableDrops& unreadable,
                const log4cplus::Logger& logger, std::string returnFailure)
        : reader(std::move(reader)), unreadable(unreadable), logger(logger), returnFailure(std::move(returnFailure)) {}

    ~LoanedBatch() { returnNow(); }

    LoanedBatch(const LoanedBatch&) = delete;
    LoanedBatch& operator=(const LoanedBatch&) = delete;

    // Takes up to `max` samples (-1: as many as one take hands out) of any state; the code of
    // the take.
    int32_t take(int32_t max) {
        const binding::UnreadableSamples outcome;
        const int32_t code = reader->take(samples, infos, max, states::ANY_SAMPLE, states::ANY_VIEW, states::ANY_INSTANCE);
        lent = code == retcode::OK;
        refused.clear();
        for (int32_t i = 0; lent && i < length(); ++i) {
            refused.push_back(unreadable.drops(outcome, infos[i], [this, i] { return &samples[i]; }));
        }
        return code;
    }

    int32_t length() const { return static_cast<int32_t>(samples.length()); }
    // Whether the sample could be read; one that could not is never handed on.
    bool readable(int32_t i) const { return !refused[static_cast<std::size_t>(i)]; }
    Sample& sample(int32_t i) { return samples[i]; }
    const eprosima::fastdds::dds::SampleInfo& info(int32_t i) const { return infos[i]; }

    // Returns the loan, when there is one; the code of the return, OK when nothing was lent.
    int32_t returnNow() {
        if (!lent) {
            return retcode::OK;
        }
        lent = false;
        const int32_t code = reader->return_loan(samples, infos);
        if (code != retcode::OK && logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
            LOG4CPLUS_ERROR(logger, "errMsg:" << returnFailure << " code:" << code);
        }
        return code;
    }

private:
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    UnreadableDrops& unreadable;
    log4cplus::Logger logger;
    std::string returnFailure;
    eprosima::fastdds::dds::LoanableSequence<Sample> samples;
    eprosima::fastdds::dds::LoanableSequence<eprosima::fastdds::dds::SampleInfo> infos;
    std::vector<bool> refused;
    bool lent = false;
};

} // namespace dov::kiv::dds::detail::ps

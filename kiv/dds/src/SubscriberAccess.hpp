#pragma once

#include <kiv/dds/detail/ps/AgeFilter.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>
#include <kiv/dds/detail/ps/WaitGate.hpp>

#include <fastdds/dds/subscriber/DataReader.hpp>

#include <log4cplus/logger.h>

#include <memory>
#include <string>

namespace dov::kiv::dds::detail::ps {

// What the data-event reads and poll use of a subscriber, whatever its sample type, copied at
// the start of a call. The reader and the held-back samples are shared, so that a call under
// way keeps them when the subscriber is closed meanwhile.
struct SubscriberAccess {
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    // The subscriber's age rule.
    std::shared_ptr<AgeFilter> age;
    std::string uri;
    log4cplus::Logger logger;
    // The subscriber's waits, which its close ends.
    std::shared_ptr<WaitGate> waits;
    // What the reader listener took and held back for the subscriber's reads; served first.
    std::shared_ptr<HeldBackQueue> held;
    // The judge of the samples that could not be read.
    std::shared_ptr<UnreadableDrops> unreadable;
};

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <dov/kiv/util/LogThrottle.hpp>

#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>

#include <log4cplus/logger.h>

#include <string>
#include <utility>

namespace dov::kiv::dds::detail::binding {
class UnreadableSamples;
} // namespace dov::kiv::dds::detail::binding

namespace dov::kiv::dds::detail::ps {

// The one judge of a received sample that could not be read, for every read path of a
// subscriber (its reads, loans, poll, data-event reads, the dispatch to its callbacks) and of
// the most-recent-value subscriber: a sample with data that the type support refused during
// the read or take that handed it out (binding::UnreadableSamples) is dropped, never shown to
// the application. Each drop is logged at WARN, throttled per writer: the first at once, the
// ones within the throttle's interval only counted and that count written with the next
// record. A record names the writer, never the bytes it sent. A sample read again (a read that
// does not take) is dropped again but logged once.
class UnreadableDrops {
public:
    UnreadableDrops(log4cplus::Logger logger, std::string uri) : logger(std::move(logger)), uri(std::move(uri)) {}

    UnreadableDrops(const UnreadableDrops&) = delete;
    UnreadableDrops& operator=(const UnreadableDrops&) = delete;

    // Whether the sample that a read or take (`outcome`) handed out with `info` could not be
    // read, in which case it is dropped and accounted for here. `sample` is the sample's
    // address, of a sample with data (one without lends no buffer).
    bool drops(const binding::UnreadableSamples& outcome, const eprosima::fastdds::dds::SampleInfo& info,
               const void* sample);

    // Accounts for the samples that a take into a sample of the caller's own (`outcome`)
    // discarded itself because they could not be read; such a take never tells their writer.
    void discarded(const binding::UnreadableSamples& outcome);

private:
    void logDropped(const eprosima::fastdds::rtps::InstanceHandle_t& handle);
    void logDropped(const std::string& writer);

    log4cplus::Logger logger;
    const std::string uri;
    util::LogThrottle throttle;
};

} // namespace dov::kiv::dds::detail::ps

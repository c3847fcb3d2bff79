#pragma once

#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// The age rule of one subscriber (ageVerdict with its Latency and Deadline QoS), as every path
// that hands its samples on applies it: the reads, the loaned and instance reads, poll,
// readDataEvents and the dispatch to asynchronous subscriptions. The first sample it keeps
// without a source time, whichever path meets it, is logged once at WARN for the subscriber.
class AgeFilter {
public:
    AgeFilter(int64_t latencyMs, int64_t deadlineMs, log4cplus::Logger logger, std::string uri)
        : latencyMs(latencyMs), deadlineMs(deadlineMs), logger(std::move(logger)), uri(std::move(uri)) {}

    AgeFilter(const AgeFilter&) = delete;
    AgeFilter& operator=(const AgeFilter&) = delete;

    // Whether the sample carries data and is young enough to be handed on.
    bool keeps(const eprosima::fastdds::dds::SampleInfo& info);

private:
    const int64_t latencyMs;
    const int64_t deadlineMs;
    log4cplus::Logger logger;
    const std::string uri;
    std::atomic<bool> unstampedLogged{false};
};

} // namespace dov::kiv::dds::detail::ps

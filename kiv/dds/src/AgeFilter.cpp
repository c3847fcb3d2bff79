/*
 * Turns the age verdict on a received sample into keep or drop, warning only at the first one kept
 * without a source time.
 */
#include "AgeVerdict.hpp"

#include <kiv/dds/detail/ps/AgeFilter.hpp>

#include <log4cplus/loggingmacros.h>

namespace dov::kiv::dds::detail::ps {

bool AgeFilter::keeps(const eprosima::fastdds::dds::SampleInfo& info) {
    switch (ageVerdict(info, latencyMs, deadlineMs)) {
    case AgeVerdict::KEEP:
        return true;
    case AgeVerdict::KEEP_UNSTAMPED:
        // The exchange sets the flag and reads its old value in one step, so concurrent readers
        // log once.
        if (!unstampedLogged.exchange(true)) {
            LOG4CPLUS_WARN(logger,
                           "Samples without a source timestamp are kept although their age is unknown. Uri:" << uri);
        }
        return true;
    // The DROP verdicts, and unlogged any verdict added later without its own case.
    default:
        return false;
    }
}

} // namespace dov::kiv::dds::detail::ps

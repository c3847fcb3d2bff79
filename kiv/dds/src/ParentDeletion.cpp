/*
 * Runs one deletion call behind a guard for the process's end and turns its failures into log
 * entries, since the deleters that use it cannot pass an exception on.
 */
#include "ParentDeletion.hpp"

#include <dov/kiv/dds/detail/DdsEnd.hpp>

#include <log4cplus/loggingmacros.h>

#include <exception>

namespace dov::kiv::dds::detail::ps {

std::mutex& endpointChanges() {
    // Never destroyed: the process's end deletes entities after the statics have gone.
    static auto* const changes = new std::mutex;
    return *changes;
}

bool ParentDeletion::run(const log4cplus::Logger& logger, const std::string& failure, Call call,
                         void* remove) noexcept {
    const DdsEnd::Deleting deleting;
    if (!deleting.allowed()) {
        return false;
    }
    try {
        const auto rc = call(remove);
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger, failure << " code:" << rc);
        }
    } catch (const std::exception& e) {
        // Logging may itself throw, and an exception leaving this noexcept function would
        // terminate the process.
        try {
            LOG4CPLUS_ERROR(logger, failure << ": " << e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            LOG4CPLUS_ERROR(logger, failure);
        } catch (...) {
        }
    }
    // Also true after a refused or throwing deletion, so ownThroughParent runs leftAlone solely
    // when the call was not made.
    return true;
}

} // namespace dov::kiv::dds::detail::ps

/*
 * Lets a call proceed only when the entity's state is INITIALIZED and throws IllegalStateException
 * otherwise, with a separate message for CLOSED.
 */
#include <kiv/zpb/detail/ps/EntityState.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>

namespace dov::kiv::zpb::detail::ps {

void checkEntityState(const std::atomic<EntityState>& state) {
    // Loaded once, so both comparisons judge the same value even if another thread changes the
    // state.
    const EntityState current = state.load();
    if (current == INITIALIZED) {
        return;
    }
    static const log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.internal");
    if (current == CLOSED) {
        const std::string message = "Entity closed";
        // Only the log line depends on this; the exception follows either way.
        if (ZpbEntityEnd::mayLog()) {
            LOG4CPLUS_DEBUG(logger, message);
        }
        throw dov::kiv::IllegalStateException(message);
    }
    const std::string message = "Entity is not INITIALIZED";
    LOG4CPLUS_DEBUG(logger, message);
    throw dov::kiv::IllegalStateException(message);
}

} // namespace dov::kiv::zpb::detail::ps

#pragma once

#include <log4cplus/logger.h>

namespace dov::kiv::zpb::detail::runtime {

// The logger of the runtime's own workings: its threads, sockets and connections.
inline log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("qem.kiv.zpb.internal");
    return instance;
}

} // namespace dov::kiv::zpb::detail::runtime

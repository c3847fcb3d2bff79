#pragma once

#include <log4cplus/logger.h>

namespace dov::kiv::zpb::detail::runtime {

// The logger of the runtime's own workings: its threads, sockets and connections. Never
// destroyed: the runtime's threads run on while the exit handlers run.
inline log4cplus::Logger& logger() {
    static auto* const instance = new log4cplus::Logger(log4cplus::Logger::getInstance("qem.kiv.zpb.internal"));
    return *instance;
}

} // namespace dov::kiv::zpb::detail::runtime

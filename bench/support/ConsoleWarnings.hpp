#pragma once

// The runtime logs through log4cplus: for as long as this lives, its warnings and errors go to
// the console and nothing below them does, so that a bench's own lines stand alone.

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

namespace bench {

class ConsoleWarnings {
public:
    ConsoleWarnings() {
        log4cplus::BasicConfigurator::doConfigure();
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    }

private:
    log4cplus::Initializer m_logging;
};

} // namespace bench

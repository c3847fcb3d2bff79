/*
 * Gives log4cplus an appender when the application has set up none. An existing appender is left
 * alone; otherwise the properties file named by the environment variable is tried, and a console
 * appender on the root logger is the last resort.
 */
#include <dov/kiv/util/Logging.hpp>

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace dov::kiv::util {
namespace {

bool anyAppender() {
    if (!log4cplus::Logger::getRoot().getAllAppenders().empty()) {
        return true;
    }
    // An application may have attached appenders to named loggers only, leaving the root bare.
    log4cplus::LoggerList loggers = log4cplus::Logger::getCurrentLoggers();
    for (auto& logger : loggers) {
        if (!logger.getAllAppenders().empty()) {
            return true;
        }
    }
    return false;
}

void configure() {
    if (anyAppender()) {
        return;
    }
    const char* file = std::getenv(LOGGING_PROPERTIES_VARIABLE);
    if (file != nullptr && *file != '\0') {
        log4cplus::PropertyConfigurator::doConfigure(file);
        // A file that leaves every logger without an appender falls through to the console
        // default.
        if (anyAppender()) {
            return;
        }
    }
    // Without it, log4cplus would say once that it has no appender and drop every record,
    // warnings and errors included.
    log4cplus::SharedAppenderPtr appender(new log4cplus::ConsoleAppender(true, true));
    appender->setName("kiv-default");
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>("%D{%Y-%m-%d %H:%M:%S.%q} %-5p %c - %m%n"));
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
    root.addAppender(appender);
}

} // namespace

void configureLoggingOnce() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until it has finished; if configure throws,
    // the next call tries again.
    std::call_once(once, configure);
}

} // namespace dov::kiv::util

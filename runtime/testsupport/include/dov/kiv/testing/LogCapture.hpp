#pragma once

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace dov::kiv::testing {

struct LogRecord {
    std::string logger;
    log4cplus::LogLevel level;
    std::string message;
};

// Captures the records of one logger (and its children) while it lives, at every level.
class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Whether a record of the level holds the text.
    bool contains(log4cplus::LogLevel level, const std::string& text) const;

private:
    log4cplus::Logger m_logger;
    log4cplus::LogLevel m_previousLevel;
    log4cplus::SharedAppenderPtr m_appender;
};

} // namespace dov::kiv::testing

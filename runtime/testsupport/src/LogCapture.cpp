/*
 * Hangs an appender on a log4cplus logger that copies each event into a list, and puts the logger
 * back as it was on destruction.
 */
#include <dov/kiv/testing/LogCapture.hpp>

#include <log4cplus/spi/loggingevent.h>

#include <algorithm>

namespace dov::kiv::testing {
namespace {

class CapturingAppender : public log4cplus::Appender {
public:
    // log4cplus asks each appender class to call this in its own destructor, while its close() can
    // still be reached.
    ~CapturingAppender() override { destructorImpl(); }
    void close() override {}

    std::vector<LogRecord> records() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(LogRecord{event.getLoggerName(), event.getLogLevel(), event.getMessage()});
    }

private:
    // Lets a test read the records while other threads log.
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

} // namespace

// The level is read before it is changed. If the logger had none of its own, that unset state is
// what the destructor restores, and it inherits again.
LogCapture::LogCapture(const std::string& loggerName)
    : m_logger(log4cplus::Logger::getInstance(loggerName)), m_previousLevel(m_logger.getLogLevel()),
      m_appender(new CapturingAppender) {
    m_logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    m_logger.addAppender(m_appender);
}

LogCapture::~LogCapture() {
    m_logger.removeAppender(m_appender);
    m_logger.setLogLevel(m_previousLevel);
}

std::vector<LogRecord> LogCapture::records() const {
    // The cast holds because the constructor creates m_appender as a CapturingAppender.
    return static_cast<CapturingAppender&>(*m_appender).records();
}

bool LogCapture::contains(log4cplus::LogLevel level, const std::string& text) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const LogRecord& record) {
        return record.level == level && record.message.find(text) != std::string::npos;
    });
}

} // namespace dov::kiv::testing

/*
 * Checks that a log4cplus warning sent to a named logger reaches an appender attached to it, with
 * its streamed parts joined into one message.
 */
#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggingevent.h>

namespace {
class Capture : public log4cplus::Appender {
public:
    std::vector<std::string> messages;
    void close() override {}

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        messages.push_back(event.getMessage());
    }
};
}  // namespace

TEST(Log4cplus, RecordReachesAppenderOfNamedLogger)
{
    log4cplus::Initializer initializer;
    auto logger = log4cplus::Logger::getInstance("qem.kiv.zpb.internal");
    log4cplus::SharedAppenderPtr appender(new Capture);
    logger.addAppender(appender);
    LOG4CPLUS_WARN(logger, "socket " << 7 << " closed");
    // The reference stays valid because appender shares ownership with the logger.
    auto& capture = static_cast<Capture&>(*appender);
    ASSERT_EQ(capture.messages.size(), 1u);
    EXPECT_EQ(capture.messages[0], "socket 7 closed");
    // Named loggers outlive the test, so the appender must be detached.
    logger.removeAllAppenders();
}

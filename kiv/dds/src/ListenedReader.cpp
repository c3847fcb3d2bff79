/*
 * Connects a listener to a DDS reader and disconnects it again. Sharing ownership of participant,
 * reader and listener keeps all three alive as long as this object, which matters because the
 * reader is handed only a raw listener pointer. A failed attach throws, while a failed detach is
 * logged and goes no further.
 */
#include <kiv/dds/detail/ps/ListenedReader.hpp>

#include <dov/kiv/dds/detail/DdsEnd.hpp>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>

#include <log4cplus/loggingmacros.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace dov::kiv::dds::detail::ps {

ListenedReader::ListenedReader(const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                               const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                               const std::shared_ptr<SubscriptionReaderListener>& listener)
    : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")), participant(participant), reader(reader),
      readerListener(listener) {}

ListenedReader::~ListenedReader() = default;

void ListenedReader::attach() {
    const auto rc = reader->set_listener(readerListener.get());
    if (rc != eprosima::fastdds::dds::RETCODE_OK) {
        const std::string message = "Failed to attach a listener to the DDS reader code:" + std::to_string(rc);
        LOG4CPLUS_ERROR(logger, message);
        throw std::runtime_error(message);
    }
}

void ListenedReader::detach() noexcept {
    {
        const DdsEnd::Deleting detaching;
        if (detaching.allowed()) {
            const auto rc = reader->set_listener(nullptr, eprosima::fastdds::dds::StatusMask::none());
            if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                LOG4CPLUS_ERROR(logger, "errMsg:Failed to set listener to none code:" << rc);
            }
        }
    }
    // Runs whatever set_listener answered, and also when the process's end forbade the call, so
    // the listener is stopped even if the reader still points to it.
    readerListener->stop();
}

// Rethrows the exception being handled to learn its type, so call it only from inside a catch
// block: with no current exception, the bare throw ends the process through std::terminate.
void ListenedReader::callbackFailed(const char* what) const noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger, what << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger, what << " failed with an unknown exception");
    }
}

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <kiv/dds/detail/ps/SubscriptionReaderListener.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>

#include <log4cplus/logger.h>

#include <memory>

namespace dov::kiv::dds::detail::ps {

// The data reader of a subscriber's callback subscriptions with the listener whose notices run
// their dispatches, whatever the sample type: attached once the subscription manager is made,
// detached by the subscriber's close. The typed manager (SubscriptionManager) derives from it.
class ListenedReader {
public:
    ListenedReader(const ListenedReader&) = delete;
    ListenedReader& operator=(const ListenedReader&) = delete;

protected:
    ListenedReader(const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                   const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                   const std::shared_ptr<SubscriptionReaderListener>& listener);
    ~ListenedReader();

    // Attaches the listener to the reader; the listener may be called from then on.
    void attach();

    // Detaches the listener, as a deletion: the process's end deletes the participant only
    // after it, and once the end has left Fast DDS alone the reader keeps its listener, which
    // outlives it. Then ends the dispatches.
    void detach() noexcept;

    // Logs what a callback of `what` ("Subscription callback", "Notifier callback") threw; called
    // where it was caught, and delivery goes on.
    void callbackFailed(const char* what) const noexcept;

    log4cplus::Logger logger;
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    std::shared_ptr<SubscriptionReaderListener> readerListener;
};

} // namespace dov::kiv::dds::detail::ps

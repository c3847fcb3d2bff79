#pragma once

#include <kiv/ps/queue/MapMrvSubscriber.hpp>
#include <kiv/zpb/detail/ps/basePubSub.hpp>
#include <kiv/zpb/detail/ps/messageReader.hpp>
#include <kiv/zpb/detail/ps/zpbTypeHash.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::ps {

// The most-recent-value subscriber of one topic of structure T (zpb entity class ST): receives
// the topic's messages like the queued subscriber, but keeps only the latest value of each
// instance, for readMostRecent. No QoS applies. Lives under shared ownership (its delegator);
// the runtime holds it by weak reference only and calls events() on its poller thread.
template <typename T, typename ST>
class ZpbMrvSubscriber : public dov::kiv::ps::queue::MapMrvSubscriber<T, ST>,
                         public EventsHandler,
                         public std::enable_shared_from_this<ZpbMrvSubscriber<T, ST>>,
                         private ZpbBasePubSub<T, ST> {
    using Base = ZpbBasePubSub<T, ST>;

public:
    ZpbMrvSubscriber(const std::string& uri, const typename Base::QoSList& qos,
                     const dov::kiv::Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv)
        : Base(uri, qos, properties, zpbKiv),
          reader(this->uri, static_cast<int32_t>(ZpbTypeHash<T>::value), this->properties, "subscriber socket",
                 logger) {
        LOG4CPLUS_TRACE(logger, "ZpbMrvSubscriber topicName:" << reader.topicName << " topicIdHash:"
                                                              << reader.topicIdHash
                                                              << " topicIdFrame:" << reader.subscriberId());
    }

    // Neither closes nor unregisters: the runtime drops a registration whose handler has expired.
    ~ZpbMrvSubscriber() override = default;

    ZpbMrvSubscriber(const ZpbMrvSubscriber&) = delete;
    ZpbMrvSubscriber& operator=(const ZpbMrvSubscriber&) = delete;

    // Registers with the runtime and returns once the subscription socket has arrived. The
    // subscriber must already be owned by a std::shared_ptr.
    void init() {
        LOG4CPLUS_TRACE(logger, "Register ZpbMrvSubscriber: " << reader.subscriberId());
        std::weak_ptr<EventsHandler> handler = eventsHandler();
        this->zpbKiv->registerSubscriber(this->uri, reader.topicIdFrame, handler, this->properties);
        if (!this->waitForEvent(REGISTERED)) {
            const std::string message = "ZpbMrvSubscriber did not receive it's subscription socket";
            LOG4CPLUS_ERROR(logger, message);
            throw dov::kiv::KivException(message);
        }
        this->state.store(INITIALIZED);
    }

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
        switch (event) {
        case REGISTERED:
            // Stored before the event is published under eventMutex, so init()'s thread sees it.
            subscriptionSocket = socket;
            LOG4CPLUS_TRACE(logger, "REGISTERED event received for ZpbMrvSubscriber: " << reader.subscriberId());
            this->storeEvent(REGISTERED);
            break;
        case POLLER_READABLE:
            LOG4CPLUS_TRACE(logger, "POLLER_READABLE event received for ZpbMrvSubscriber: " << reader.subscriberId());
            readData();
            break;
        case UNREGISTERED:
            LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for ZpbMrvSubscriber: " << reader.subscriberId());
            this->storeEvent(UNREGISTERED);
            break;
        default:
            break;
        }
        return true;
    }

    // Withdraws the registration, waiting up to registerTimeout for the runtime's confirmation,
    // then refuses further reads; the stored values stay until destruction. Not to be called
    // from two threads at once.
    void close() override {
        if (this->state.load() == CLOSED) {
            LOG4CPLUS_WARN(logger, "ZpbMrvSubscriber already closed: " << reader.subscriberId());
            return;
        }
        LOG4CPLUS_TRACE(logger, "Closing ZpbMrvSubscriber: " << reader.subscriberId());
        if (subscriptionSocket) {
            LOG4CPLUS_TRACE(logger, "Unregistering subscriber from KIV: " << reader.subscriberId());
            std::weak_ptr<EventsHandler> handler = eventsHandler();
            this->zpbKiv->unregisterSubscriber(subscriptionSocket, handler);
            this->waitForEvent(UNREGISTERED);
        }
        this->state.store(CLOSED);
        dov::kiv::ps::queue::MapMrvSubscriber<T, ST>::close();
    }

private:
    std::weak_ptr<EventsHandler> eventsHandler() {
        std::shared_ptr<EventsHandler> self = this->shared_from_this();
        return self;
    }

    // One message per readable event. Until init() has completed and after close(), the
    // message is taken off the socket and dropped, so that the runtime does not keep reporting it.
    void readData() {
        if (this->state.load() != INITIALIZED) {
            LOG4CPLUS_WARN(logger, "Read data was called in INITIALIZING or CLOSED state. Ignoring...");
            if (subscriptionSocket) {
                reader.drop(*subscriptionSocket);
            }
            return;
        }
        reader.receive(*subscriptionSocket, [this](ZpbReceivedMessage& message) {
            this->storeValue(std::shared_ptr<ST>(reader.decode<ST>(message.payload)));
        });
    }

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.subscriber");
    const ZpbMessageReader reader;
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
};

} // namespace dov::kiv::zpb::detail::ps

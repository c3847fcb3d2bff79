#pragma once

#include <kiv/ps/queue/QueuedSubscriber.hpp>
#include <kiv/zpb/detail/ps/basePubSub.hpp>
#include <kiv/zpb/detail/ps/messageReader.hpp>
#include <kiv/zpb/detail/ps/zpbTypeHash.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::ps {

// The queued subscriber of one topic of structure T (zpb entity class ST): receives the topic's
// messages on a subscription socket of the zpb runtime and hands every accepted sample to its
// queue engine, from which applications read, poll and subscribe. Lives under shared ownership
// (its delegator); the runtime holds it by weak reference only, as its events handler, and
// calls events() on its poller thread.
template <typename T, typename ST>
class ZpbSubscriber : public dov::kiv::ps::queue::QueuedSubscriber<T, ST>,
                      public std::enable_shared_from_this<ZpbSubscriber<T, ST>>,
                      public EventsHandler,
                      private ZpbBasePubSub<T, ST> {
    using Base = ZpbBasePubSub<T, ST>;

public:
    ZpbSubscriber(const std::string& uri, const typename Base::QoSList& qos,
                  const dov::kiv::Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv)
        : dov::kiv::ps::queue::QueuedSubscriber<T, ST>(qos), Base(uri, qos, properties, zpbKiv),
          reader(this->uri, static_cast<int32_t>(ZpbTypeHash<T>::value), this->properties, "ZpbSubscriber socket",
                 logger) {
        LOG4CPLUS_TRACE(logger, "ZpbSubscriber topicName:" << reader.topicName << " topicIdHash:" << reader.topicIdHash
                                                           << " topicIdFrame:" << reader.subscriberId());
    }

    // Tears down a subscriber that nobody closed: its registration is withdrawn without waiting,
    // since the runtime can no longer reach a handler that is going away.
    ~ZpbSubscriber() override {
        if (this->state.load() != CLOSED) {
            destructing.exchange(true);
            try {
                close();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger, "Closing ZpbSubscriber " << reader.subscriberId() << " failed: " << e.what());
            } catch (...) {
                LOG4CPLUS_ERROR(logger, "Closing ZpbSubscriber " << reader.subscriberId() << " failed");
            }
        }
    }

    ZpbSubscriber(const ZpbSubscriber&) = delete;
    ZpbSubscriber& operator=(const ZpbSubscriber&) = delete;

    // Registers with the runtime and returns once the subscription socket has arrived. The
    // subscriber must already be owned by a std::shared_ptr.
    void init() {
        LOG4CPLUS_TRACE(logger, "Register ZpbSubscriber: " << reader.subscriberId());
        std::weak_ptr<EventsHandler> handler = eventsHandler();
        this->zpbKiv->registerSubscriber(this->uri, reader.topicIdFrame, handler, this->properties);
        if (!this->waitForEvent(REGISTERED)) {
            const std::string message = "ZpbSubscriber did not receive it's subscription socket";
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
            LOG4CPLUS_TRACE(logger, "REGISTERED event received for ZpbSubscriber: " << reader.subscriberId());
            this->storeEvent(REGISTERED);
            break;
        case POLLER_READABLE:
            LOG4CPLUS_TRACE(logger, "POLLER_READABLE event received for ZpbSubscriber: " << reader.subscriberId());
            readData();
            break;
        case UNREGISTERED:
            LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for ZpbSubscriber: " << reader.subscriberId());
            this->storeEvent(UNREGISTERED);
            break;
        default:
            break;
        }
        return true;
    }

    // Withdraws the registration, waiting up to registerTimeout for the runtime's confirmation
    // (not when the destructor calls it), then refuses every further read. Messages delivered
    // while it waits are still queued. Not to be called from two threads at once.
    void close() override {
        if (this->state.load() == CLOSED) {
            LOG4CPLUS_WARN(logger, "ZpbSubscriber already closed: " << reader.subscriberId());
            return;
        }
        LOG4CPLUS_TRACE(logger, "Closing ZpbSubscriber: " << reader.subscriberId());
        if (subscriptionSocket) {
            LOG4CPLUS_TRACE(logger, "Unregistering ZpbSubscriber from KIV: " << reader.subscriberId());
            if (destructing.load()) {
                std::weak_ptr<EventsHandler> none;
                this->zpbKiv->unregisterSubscriber(subscriptionSocket, none);
            } else {
                std::weak_ptr<EventsHandler> handler = eventsHandler();
                this->zpbKiv->unregisterSubscriber(subscriptionSocket, handler);
                this->waitForEvent(UNREGISTERED);
            }
        }
        this->state.store(CLOSED);
        this->impl->close();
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
            std::unique_ptr<T> sample = reader.decode<ST>(message.payload);
            this->impl->newData(std::move(sample), message.header.source_timestamp(), instanceTag,
                                static_cast<long>(dov::kiv::util::currentTimeMillis()));
        });
    }

    // The engine's generation of every sample: the publishing side has no instance lifecycle.
    const int32_t instanceTag = 1;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.subscriber");
    const ZpbMessageReader reader;
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    std::atomic<bool> destructing{false};
};

} // namespace dov::kiv::zpb::detail::ps

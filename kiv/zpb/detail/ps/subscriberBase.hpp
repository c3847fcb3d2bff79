#pragma once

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

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::ps {

// A message of the subscriber's topic and type as received: the entity and its source time.
template <typename ST>
struct ZpbReceived {
    std::unique_ptr<ST> sample;
    double sourceTimestamp;
};

// How a subscriber kind names itself in its log and exception texts.
struct ZpbSubscriberTexts {
    // The class name in most texts ("Register <kind>: ", "<kind> already closed: ").
    const char* kind;
    // How the reader's texts name the subscription socket.
    const char* socketName;
    // The record written before the unregistration, followed by the subscriber id.
    const char* unregistering;
};

// Everything both zpb subscriber kinds do alike, over the application-facing half that holds
// the received samples (Facing: the queue engine or the map of most recent values): register
// the topic's subscription with the runtime and wait for its socket, dispatch the runtime's
// events, receive one message per readable event, and withdraw the registration on close
// before Facing's own close. Lives under shared ownership (its delegator); the runtime holds it
// by weak reference only, as its events handler, and calls events() on its poller thread.
// The kind (Derived) says what becomes of the samples received together, in its
// accept(std::vector<ZpbReceived<ST>>&), and whether its destructor closes it.
template <typename Derived, typename Facing, typename T, typename ST>
class ZpbSubscriberBase : public Facing,
                          public std::enable_shared_from_this<Derived>,
                          public EventsHandler,
                          private ZpbBasePubSub<T, ST> {
    using PubSub = ZpbBasePubSub<T, ST>;

public:
    using QoSList = typename PubSub::QoSList;

    ZpbSubscriberBase(const ZpbSubscriberBase&) = delete;
    ZpbSubscriberBase& operator=(const ZpbSubscriberBase&) = delete;

    // Registers with the runtime and returns once the subscription socket has arrived. The
    // subscriber must already be owned by a std::shared_ptr.
    void init() {
        LOG4CPLUS_TRACE(logger, "Register " << texts.kind << ": " << reader.subscriberId());
        std::weak_ptr<EventsHandler> handler = eventsHandler();
        this->zpbKiv->registerSubscriber(this->uri, reader.topicIdFrame, handler, this->properties);
        if (!this->waitForEvent(REGISTERED)) {
            const std::string message = std::string(texts.kind) + " did not receive it's subscription socket";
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
            LOG4CPLUS_TRACE(logger, "REGISTERED event received for " << texts.kind << ": " << reader.subscriberId());
            this->storeEvent(REGISTERED);
            break;
        case POLLER_READABLE:
            LOG4CPLUS_TRACE(logger,
                            "POLLER_READABLE event received for " << texts.kind << ": " << reader.subscriberId());
            readData();
            break;
        case UNREGISTERED:
            LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for " << texts.kind << ": " << reader.subscriberId());
            this->storeEvent(UNREGISTERED);
            break;
        default:
            break;
        }
        return true;
    }

    // Withdraws the registration, waiting up to registerTimeout for the runtime's confirmation
    // (not when the destructor calls it), then closes Facing, which refuses further reads.
    // Messages delivered while it waits are still received. Not to be called from two threads
    // at once.
    void close() override {
        if (this->state.load() == CLOSED) {
            LOG4CPLUS_WARN(logger, texts.kind << " already closed: " << reader.subscriberId());
            return;
        }
        LOG4CPLUS_TRACE(logger, "Closing " << texts.kind << ": " << reader.subscriberId());
        if (subscriptionSocket) {
            LOG4CPLUS_TRACE(logger, texts.unregistering << reader.subscriberId());
            if (destructing.load()) {
                // The runtime can no longer reach a handler that is going away: nothing to wait for.
                std::weak_ptr<EventsHandler> none;
                this->zpbKiv->unregisterSubscriber(subscriptionSocket, none);
            } else {
                std::weak_ptr<EventsHandler> handler = eventsHandler();
                this->zpbKiv->unregisterSubscriber(subscriptionSocket, handler);
                this->waitForEvent(UNREGISTERED);
            }
        }
        this->state.store(CLOSED);
        Facing::close();
    }

protected:
    // FacingArgs: what Facing is constructed from.
    template <typename... FacingArgs>
    ZpbSubscriberBase(const ZpbSubscriberTexts& kindTexts, const std::string& uri, const QoSList& qos,
                      const dov::kiv::Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv,
                      FacingArgs&&... facingArgs)
        : Facing(std::forward<FacingArgs>(facingArgs)...), PubSub(uri, qos, properties, zpbKiv),
          reader(this->uri, static_cast<int32_t>(ZpbTypeHash<T>::value), this->properties, kindTexts.socketName,
                 logger),
          texts(kindTexts) {
        LOG4CPLUS_TRACE(logger, texts.kind << " topicName:" << reader.topicName << " topicIdHash:"
                                           << reader.topicIdHash << " topicIdFrame:" << reader.subscriberId());
    }

    ~ZpbSubscriberBase() override = default;

    // For a kind whose destructor closes a subscriber that nobody closed: the registration is
    // withdrawn without waiting.
    void closeUnclosed() noexcept {
        if (this->state.load() != CLOSED) {
            destructing.exchange(true);
            closeFromDestructor(
                logger, [this] { close(); },
                [this] { return "Closing " + std::string(texts.kind) + " " + reader.subscriberId(); });
        }
    }

private:
    std::weak_ptr<EventsHandler> eventsHandler() {
        std::shared_ptr<EventsHandler> self = this->shared_from_this();
        return self;
    }

    // The messages waiting on the socket when it is readable, up to MAX_BATCH, are received
    // together and handed to the kind in one accept(std::vector<ZpbReceived<ST>>&), so that
    // what it does per arrival (queue, deliver) is done once for all of them. Until init() has
    // completed and after close(), one message is taken off the socket and dropped, so that
    // the runtime does not keep reporting it.
    void readData() {
        if (this->state.load() != INITIALIZED) {
            LOG4CPLUS_WARN(logger, "Read data was called in INITIALIZING or CLOSED state. Ignoring...");
            if (subscriptionSocket) {
                reader.drop(*subscriptionSocket);
            }
            return;
        }
        received.clear();
        for (int n = 0; n < MAX_BATCH && (n == 0 || readable()); ++n) {
            reader.receive(*subscriptionSocket, [this](ZpbReceivedMessage& message) {
                received.push_back({reader.decode<ST>(message.payload), message.header.source_timestamp()});
            });
        }
        if (received.empty()) {
            return;
        }
        try {
            static_cast<Derived&>(*this).accept(received);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Failed to process message. msg:" << e.what());
        }
        received.clear();
    }

    bool readable() {
        return (dov::kiv::zpb::detail::retryOnEintr([this] { return subscriptionSocket->get(zmq::sockopt::events); }) &
                ZMQ_POLLIN) != 0;
    }

    // Messages received per readable event at most: the runtime's thread serves other sockets too.
    static constexpr int MAX_BATCH = 64;

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.subscriber");
    const ZpbMessageReader reader;
    const ZpbSubscriberTexts texts;
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    std::atomic<bool> destructing{false};
    // Only the runtime's thread receives.
    std::vector<ZpbReceived<ST>> received;
};

} // namespace dov::kiv::zpb::detail::ps

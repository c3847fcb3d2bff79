#pragma once

#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>
#include <kiv/zpb/detail/ps/ZpbSubscriberReceiver.hpp>
#include <kiv/zpb/detail/ps/ZpbTypeHash.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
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

// What sets one zpb subscriber kind apart, for the half that faces applications (Facing):
// `texts`, whether its destructor closes a subscriber nobody closed (`closesWhenDestroyed`),
// and what becomes of the samples received together:
// accept(ZpbSubscriberOf<Facing, T, ST>&, std::vector<ZpbReceived<ST>>&).
// Specialised beside each subscriber kind.
template <typename Facing>
struct ZpbSubscriberKind;

// A zpb subscriber of one topic of structure T (zpb entity class ST), over the
// application-facing half that holds the received samples (Facing: the queue engine or the map
// of most recent values, which makes it ZpbSubscriber or ZpbMrvSubscriber): register
// the topic's subscription with the runtime and wait for its socket, dispatch the runtime's
// events, receive the messages waiting on each readable event together, and withdraw the
// registration on close before Facing's own close. Lives under shared ownership (its
// delegator); the runtime holds it by weak reference only, as its events handler, and calls
// events() on its poller thread.
// Its kind (ZpbSubscriberKind<Facing>) says the rest.
template <typename Facing, typename T, typename ST>
class ZpbSubscriberOf : public Facing,
                        public std::enable_shared_from_this<ZpbSubscriberOf<Facing, T, ST>>,
                        public EventsHandler,
                        private ZpbBasePubSub<T, ST> {
    using PubSub = ZpbBasePubSub<T, ST>;
    using Kind = ZpbSubscriberKind<Facing>;
    // For accept(), which works on Facing's protected half.
    friend Kind;

public:
    using QoSList = typename PubSub::QoSList;
    using PubSub::runtime;

    ZpbSubscriberOf(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                    const std::shared_ptr<ZpbKiv>& zpbKiv)
        : Facing(qos), PubSub(uri, qos, properties, zpbKiv),
          reader(this->uri, static_cast<int32_t>(ZpbTypeHash<T>::value), this->properties, texts, logger) {
        LOG4CPLUS_TRACE(logger, texts.kind << " topicName:" << reader.topicName() << " topicIdHash:"
                                           << reader.topicIdHash() << " topicIdFrame:" << reader.subscriberId());
    }

    // A subscriber nobody closed is closed here when its kind says so; the registration is then
    // withdrawn without waiting.
    ~ZpbSubscriberOf() override {
        if constexpr (Kind::closesWhenDestroyed) {
            if (this->state.load() != CLOSED) {
                destructing.exchange(true);
                closeFromDestructor(
                    logger, [this] { close(); },
                    [this] { return "Closing " + std::string(texts.kind) + " " + reader.subscriberId(); });
            }
        }
    }

    ZpbSubscriberOf(const ZpbSubscriberOf&) = delete;
    ZpbSubscriberOf& operator=(const ZpbSubscriberOf&) = delete;

    // Registers with the runtime and returns once the subscription socket has arrived. The
    // subscriber must already be owned by a std::shared_ptr.
    void init() {
        LOG4CPLUS_TRACE(logger, "Register " << texts.kind << ": " << reader.subscriberId());
        std::weak_ptr<EventsHandler> handler = eventsHandler();
        const auto deadline = this->registrationDeadline();
        // Throws the runtime's refusal, which says why.
        this->zpbKiv->registerSubscriber(this->uri, reader.topicIdFrame(), handler, this->properties);
        if (!this->waitForEvent(REGISTERED, deadline)) {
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
            return readData();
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

    // The close once the process's end has begun (ZpbEntityEnd): Facing's close alone, which
    // ends the waits under way and refuses later reads as a close does, and starts no callback;
    // the registration stays with the runtime, whose threads the end leaves alone.
    void endWaits() { Facing::close(); }

private:
    std::weak_ptr<EventsHandler> eventsHandler() {
        std::shared_ptr<EventsHandler> self = this->shared_from_this();
        return self;
    }

    bool readData() {
        return reader.readData(subscriptionSocket.get(), this->state.load() == INITIALIZED, &deliver, this);
    }

    // The typed half of a batch: one entity parsed from each payload, then all of them to the
    // kind in one accept(std::vector<ZpbReceived<ST>>&).
    static void deliver(void* subscriber, std::vector<ZpbArrival>& arrivals) {
        auto& self = *static_cast<ZpbSubscriberOf*>(subscriber);
        self.received.clear();
        for (ZpbArrival& arrival : arrivals) {
            try {
                auto entity = std::make_unique<ST>();
                if (!entity->fromByteArray(arrival.payload.data(), arrival.payload.size())) {
                    self.reader.undecodable();
                }
                self.received.push_back({std::move(entity), arrival.sourceTimestamp});
            } catch (const std::exception& e) {
                self.reader.refused(e);
            }
        }
        if (self.received.empty()) {
            return;
        }
        // No entity of the batch stays here once it is delivered, whatever the kind threw.
        try {
            Kind::accept(self, self.received);
        } catch (...) {
            self.received.clear();
            throw;
        }
        self.received.clear();
    }

    static constexpr const ZpbSubscriberTexts& texts = Kind::texts;

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.subscriber");
    ZpbSubscriberReceiver reader;
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    std::atomic<bool> destructing{false};
    // Only the runtime's thread receives.
    std::vector<ZpbReceived<ST>> received;
};

} // namespace dov::kiv::zpb::detail::ps

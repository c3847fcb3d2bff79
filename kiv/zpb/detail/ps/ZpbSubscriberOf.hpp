#pragma once

#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>
#include <kiv/zpb/detail/ps/ZpbMessageReader.hpp>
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

// How a subscriber kind names itself in its log and exception texts.
struct ZpbSubscriberTexts {
    // The class name in most texts ("Register <kind>: ", "<kind> already closed: ").
    const char* kind;
    // How the reader's texts name the subscription socket.
    const char* socketName;
    // The record written before the unregistration, followed by the subscriber id.
    const char* unregistering;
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
          reader(this->uri, static_cast<int32_t>(ZpbTypeHash<T>::value), this->properties, texts.socketName,
                 logger) {
        LOG4CPLUS_TRACE(logger, texts.kind << " topicName:" << reader.topicName << " topicIdHash:"
                                           << reader.topicIdHash << " topicIdFrame:" << reader.subscriberId());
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
        // The runtime's refusal, which says why, passes as it is.
        this->registration.enrol(
            eventsHandler(),
            [this](std::weak_ptr<EventsHandler>& handler) {
                this->zpbKiv->registerSubscriber(this->uri, reader.topicIdFrame, handler, this->properties);
            },
            logger, std::string(texts.kind) + " did not receive it's subscription socket");
        this->state.store(INITIALIZED);
    }

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
        switch (event) {
        case REGISTERED:
            // Stored before the registration learns of the event, so init()'s thread sees it.
            subscriptionSocket = socket;
            LOG4CPLUS_TRACE(logger, "REGISTERED event received for " << texts.kind << ": " << reader.subscriberId());
            this->registration.registered(socket);
            break;
        case POLLER_READABLE:
            LOG4CPLUS_TRACE(logger,
                            "POLLER_READABLE event received for " << texts.kind << ": " << reader.subscriberId());
            return readData();
        case UNREGISTERED:
            LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for " << texts.kind << ": " << reader.subscriberId());
            this->registration.unregistered();
            break;
        default:
            break;
        }
        return true;
    }

    // Withdraws the registration, waiting within the registration's bound for the runtime's
    // confirmation (not when the destructor calls it), then closes Facing, which refuses further reads.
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
            // The runtime can no longer reach a handler that is going away: nothing to wait for.
            std::weak_ptr<EventsHandler> handler;
            if (!destructing.load()) {
                handler = eventsHandler();
            }
            this->registration.withdraw(handler, [this](std::weak_ptr<EventsHandler>& answered, const util::Deadline&) {
                this->zpbKiv->unregisterSubscriber(subscriptionSocket, answered);
            });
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

    // The messages waiting on the socket when it is readable, up to MAX_BATCH and BATCH_BYTES
    // of payload, are received together and handed to the kind in one
    // accept(std::vector<ZpbReceived<ST>>&), so that what it does per arrival (queue, deliver)
    // is done once for all of them. Until init() has completed and after close(), one message
    // is taken off the socket and dropped, so that the runtime does not keep reporting it.
    // False once a read found nothing more.
    bool readData() {
        if (this->state.load() != INITIALIZED) {
            if (!subscriptionSocket || !reader.drop(*subscriptionSocket)) {
                return false;
            }
            if (ZpbEntityEnd::mayLog()) {
                reader.log(log4cplus::WARN_LOG_LEVEL, "read while not open", [] {
                    return std::string("Read data was called in INITIALIZING or CLOSED state. Ignoring...");
                });
            }
            return true;
        }
        received.clear();
        int taken = 0;
        std::size_t bytes = 0;
        while (taken < MAX_BATCH && bytes < BATCH_BYTES &&
               reader.receive(*subscriptionSocket, [this, &bytes](MessageReader& message) {
                   bytes += message.payload().size();
                   received.push_back({reader.decode<ST>(message.payload()), message.header().source_timestamp()});
               })) {
            ++taken;
        }
        if (!received.empty()) {
            // The deliveries run the application's callbacks: none once the process's end has
            // begun, when what was received is dropped.
            const ZpbEntityEnd::ApplicationRun delivering;
            if (delivering.started()) {
                try {
                    Kind::accept(*this, received);
                } catch (const std::exception& e) {
                    LOG4CPLUS_ERROR(logger, "Failed to process message. msg:" << e.what());
                }
            }
            received.clear();
        }
        // Whether more may wait: a batch that ended by finding nothing has emptied the socket.
        return taken == MAX_BATCH || bytes >= BATCH_BYTES;
    }

    static constexpr const ZpbSubscriberTexts& texts = Kind::texts;

    // Messages received per readable event at most: the runtime's thread serves other sockets too.
    static constexpr int MAX_BATCH = 64;
    // The payload bytes after which a batch ends. Every sample is parsed into an entity of its
    // own; those of a batch live until the batch is delivered, and once the application lets go
    // of them the allocator gives what lies free at the top of its heap back to the system when
    // that is more than its trim threshold (128 kB unless raised), so that the next batch's
    // samples would be parsed into fresh pages, which cost more than the parse. Large samples
    // go one at a time: the memory of one is free, and used again, when the next is parsed.
    static constexpr std::size_t BATCH_BYTES = 64 * 1024;

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.subscriber");
    const ZpbMessageReader reader;
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    std::atomic<bool> destructing{false};
    // Only the runtime's thread receives.
    std::vector<ZpbReceived<ST>> received;
};

} // namespace dov::kiv::zpb::detail::ps

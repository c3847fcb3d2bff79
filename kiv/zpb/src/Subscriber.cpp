// The half of the zpb subscribers that no sample type touches: the registration with the
// runtime, its events, and the withdrawal on close.
#include <kiv/zpb/detail/ps/ZpbSubscriberOf.hpp>

#include "SubscriberReceiver.hpp"

#include <dov/kiv/util/Deadline.hpp>

#include <log4cplus/loggingmacros.h>

#include <utility>

namespace dov::kiv::zpb::detail::ps {

// The reader is given the uri and properties held by the base class, which is constructed before
// it.
ZpbSubscriberCore::ZpbSubscriberCore(const std::string& uri, const QoSList& qos,
                                     const dov::kiv::Kiv::Properties& properties,
                                     const std::shared_ptr<ZpbKiv>& zpbKiv, int32_t typeHash,
                                     const ZpbSubscriberTexts& texts, ZpbDeliver deliver)
    : ZpbBasePubSub(uri, qos, properties, zpbKiv), texts(texts), deliverBatch(deliver),
      reader(std::make_unique<ZpbSubscriberReceiver>(this->uri, typeHash, this->properties, texts, logger)) {
    LOG4CPLUS_TRACE(logger, texts.kind << " topicName:" << reader->topicName() << " topicIdHash:"
                                       << reader->topicIdHash() << " topicIdFrame:" << reader->subscriberId());
}

// Defined here, where the included header makes the receiver's type complete, as deleting the
// reader requires.
ZpbSubscriberCore::~ZpbSubscriberCore() = default;

void ZpbSubscriberCore::enrol(std::weak_ptr<EventsHandler> handler) {
    LOG4CPLUS_TRACE(logger, "Register " << texts.kind << ": " << reader->subscriberId());
    // Copied before the parameter is moved into the registration below; withdraw() later names
    // this handler as the one to answer.
    this->handler = handler;
    // The runtime's refusal, which says why, passes as it is.
    this->registration.enrol(
        std::move(handler),
        [this](std::weak_ptr<EventsHandler>& registered) {
            this->zpbKiv->registerSubscriber(this->uri, reader->topicIdFrame(), registered, this->properties);
        },
        logger, std::string(texts.kind) + " did not receive it's subscription socket");
    // Reached only when enrol() has returned without throwing. Until then a POLLER_READABLE event
    // finds the subscriber not open, and readData() drops the message instead of delivering it.
    this->state.store(INITIALIZED);
}

// For a readable socket the result is readData()'s answer whether more may be waiting; the other
// events return true.
bool ZpbSubscriberCore::events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) {
    switch (event) {
    case REGISTERED:
        // Stored before the registration learns of the event, so enrol()'s thread sees it.
        subscriptionSocket = socket;
        LOG4CPLUS_TRACE(logger, "REGISTERED event received for " << texts.kind << ": " << reader->subscriberId());
        this->registration.registered(socket);
        break;
    case POLLER_READABLE:
        LOG4CPLUS_TRACE(logger, "POLLER_READABLE event received for " << texts.kind << ": " << reader->subscriberId());
        // The state is read anew for each event, so messages that arrive after the close are
        // dropped. `this` travels as an untyped pointer and comes back as the first argument of
        // deliverBatch.
        return reader->readData(subscriptionSocket.get(), this->state.load() == INITIALIZED, deliverBatch, this);
    case UNREGISTERED:
        LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for " << texts.kind << ": " << reader->subscriberId());
        this->registration.unregistered();
        break;
    default:
        break;
    }
    return true;
}

// Returns true to the call that closed the subscriber and false to a later one, so a caller can
// tell whether closing work is left to do. The state becomes CLOSED last: if the registration's
// withdrawal throws, the subscriber does not count as closed and the close can be tried again.
bool ZpbSubscriberCore::withdraw() {
    if (this->state.load() == CLOSED) {
        LOG4CPLUS_WARN(logger, texts.kind << " already closed: " << reader->subscriberId());
        return false;
    }
    LOG4CPLUS_TRACE(logger, "Closing " << texts.kind << ": " << reader->subscriberId());
    // No socket means that the REGISTERED event never delivered one, so there is nothing to
    // unregister and only the state changes.
    if (subscriptionSocket) {
        LOG4CPLUS_TRACE(logger, texts.unregistering << reader->subscriberId());
        // The runtime can no longer reach a handler that is going away: nothing to wait for.
        std::weak_ptr<EventsHandler> answering;
        if (!destructing.load()) {
            answering = handler;
        }
        this->registration.withdraw(answering, [this](std::weak_ptr<EventsHandler>& answered, const util::Deadline&) {
            // The runtime is given the socket itself, not the uri, to find the subscription. This
            // call takes no deadline, so the one offered is left unused.
            this->zpbKiv->unregisterSubscriber(subscriptionSocket, answered);
        });
    }
    this->state.store(CLOSED);
    return true;
}

void ZpbSubscriberCore::closeUnclosed(const std::function<void()>& close) noexcept {
    if (this->state.load() != CLOSED) {
        // Set before `close` runs, because withdraw() reads it to decide whether to pass an empty
        // handler; set later, the close could wait for an answer to an object that is being
        // destroyed.
        destructing.exchange(true);
        closeFromDestructor(logger, close,
                            [this] { return "Closing " + std::string(texts.kind) + " " + reader->subscriberId(); });
    }
}

void ZpbSubscriberCore::undecodable() const { reader->undecodable(); }

// Both reports end in the message reader, which also receives the messages.
void ZpbSubscriberCore::refused(const std::exception& e) const { reader->refused(e); }

} // namespace dov::kiv::zpb::detail::ps

// The half of the zpb topic publishers that no sample type touches: the registration with the
// runtime, and the close of the publisher and its instance publishers.
#include <kiv/zpb/detail/ps/ZpbPublisher.hpp>

#include <dov/kiv/util/Deadline.hpp>

#include <log4cplus/loggingmacros.h>

#include <mutex>

namespace dov::kiv::zpb::detail::ps {

ZpbPublisherCore::ZpbPublisherCore(const std::string& uri, const QoSList& qos,
                                   const dov::kiv::Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv,
                                   uint32_t typeHash)
    : ZpbBasePubSub(uri, qos, properties, zpbKiv), path(this->uri, typeHash, *this->zpbKiv) {}

ZpbPublisherCore::~ZpbPublisherCore() {
    if (this->state.load() != CLOSED) {
        destroying.store(true);
        closeFromDestructor(
            logger, [this] { closePublisher(); }, [this] { return "Unregistering ZpbPublisher " + path.endpoint(); });
    }
}

void ZpbPublisherCore::init() {
    LOG4CPLUS_TRACE(logger, "Register ZpbPublisher with KIV ");
    const std::string identity = path.identity();
    this->registration.enrol(
        this->shared_from_this(),
        [&](std::weak_ptr<EventsHandler>& handler) {
            this->zpbKiv->registerPublisher(path.endpoint(), identity, handler, this->properties);
        },
        logger, "ZpbPublisher did not receive registered event");
    path.sendDirectly(this->zpbKiv->directPublish(identity));
    slowJoinerDelay(this->properties);
    EntityState expected = INITIALIZING;
    this->state.compare_exchange_strong(expected, INITIALIZED);
}

bool ZpbPublisherCore::events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) {
    if (event == REGISTERED) {
        LOG4CPLUS_TRACE(logger, "REGISTERED event received for ZpbPublisher ");
        this->registration.registered(socket);
    } else if (event == UNREGISTERED) {
        LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for ZpbPublisher ");
        this->registration.unregistered();
    }
    return true;
}

void ZpbPublisherCore::closePublisher() {
    if (this->state.load() == CLOSED) {
        return;
    }
    std::lock_guard<std::mutex> lock(path.mutex());
    // A close that overlapped this one may have finished while this one waited for the lock.
    if (this->state.load() == CLOSED) {
        return;
    }
    // A publisher going away gives its endpoint back before its last owner's release
    // returns, without waiting for the answer the runtime can no longer deliver.
    std::weak_ptr<EventsHandler> handler;
    if (!destroying.load()) {
        handler = this->shared_from_this();
    }
    const std::string identity = path.identity();
    this->registration.withdraw(handler, [&](std::weak_ptr<EventsHandler>& answered, const util::Deadline& until) {
        this->zpbKiv->unregisterPublisher(path.endpoint(), identity, answered, until);
    });
    endWaits();
}

void ZpbPublisherCore::endWaits() {
    instancePublishers.closeAll();
    this->state.store(CLOSED);
}

} // namespace dov::kiv::zpb::detail::ps

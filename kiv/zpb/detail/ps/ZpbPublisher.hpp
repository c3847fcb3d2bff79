#pragma once

#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>
#include <kiv/zpb/detail/ps/ZpbInstanceGate.hpp>
#include <kiv/zpb/detail/ps/ZpbPublishPath.hpp>
#include <kiv/zpb/detail/ps/ZpbPublishing.hpp>
#include <kiv/zpb/detail/ps/ZpbTypeHash.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/InstancePublisher.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace dov::kiv::zpb::detail::ps {

template <typename T, typename ST>
class ZpbInstancePublisher;
template <typename T, typename ST>
class ZpbPublisherDelegator;

// Publishes the samples of one topic of structure T (zpb entity class ST) on a DEALER socket
// of the zpb runtime, which forwards them to the topic's subscribers. Lives under shared
// ownership (its delegator and its instance publishers); the runtime holds it by weak
// reference only, as its events handler.
template <typename T, typename ST>
class ZpbPublisher : private ZpbBasePubSub<T, ST>,
                     public ZpbPublishing<dov::kiv::ps::Publisher<T>, T, ST, ZpbPublisher<T, ST>>,
                     public EventsHandler,
                     public std::enable_shared_from_this<ZpbPublisher<T, ST>> {
    using Base = ZpbBasePubSub<T, ST>;

public:
    using Base::runtime;

    ZpbPublisher(const std::string& uri, const typename Base::QoSList& qos,
                 const dov::kiv::Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv)
        : Base(uri, qos, properties, zpbKiv), path(this->uri, ZpbTypeHash<T>::value, *this->zpbKiv) {}

    // Tears down a publisher that nobody closed: unregisters it without waiting for the
    // runtime's answer, since the runtime can no longer reach a handler that is going away.
    ~ZpbPublisher() override {
        if (this->state.load() != CLOSED) {
            destroying.store(true);
            closeFromDestructor(
                logger, [this] { close(); }, [this] { return "Unregistering ZpbPublisher " + path.endpoint(); });
        }
    }

    // Registers with the runtime and waits for its confirmation. The publisher must already
    // be owned by a std::shared_ptr, since the runtime is handed a weak reference to it.
    void init() {
        LOG4CPLUS_TRACE(logger, "Register ZpbPublisher with KIV ");
        std::weak_ptr<EventsHandler> handler(this->shared_from_this());
        const std::string identity = path.identity();
        const auto deadline = this->registrationDeadline();
        this->zpbKiv->registerPublisher(path.endpoint(), identity, handler, this->properties);
        // The runtime took the registration in hand: its answer may come until the deadline.
        answerDeadline = deadline;
        if (!this->waitForEvent(REGISTERED, deadline)) {
            const std::string message = "ZpbPublisher did not receive registered event";
            LOG4CPLUS_ERROR(logger, message);
            throw dov::kiv::KivException(message);
        }
        slowJoinerDelay(this->properties);
        EntityState expected = INITIALIZING;
        this->state.compare_exchange_strong(expected, INITIALIZED);
    }

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
        if (event == REGISTERED) {
            LOG4CPLUS_TRACE(logger, "REGISTERED event received for ZpbPublisher ");
            this->storeEvent(REGISTERED);
        } else if (event == UNREGISTERED) {
            LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for ZpbPublisher ");
            this->storeEvent(UNREGISTERED);
        }
        return true;
    }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return this->zpbKiv; }

    // Instance publishers are made by the delegator, which also lists them for close().
    std::unique_ptr<dov::kiv::ps::InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw dov::kiv::IllegalStateException("Not implemented");
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>();
    }

    // Withdraws the registration, closes the instance publishers and ends in CLOSED. Waits up
    // to eventTimeoutMs for the runtime's thread and its confirmation together, except when the
    // destructor calls it. A failed unregistration leaves everything as it was, so that a later
    // close() retries.
    void close() override {
        if (this->state.load() == CLOSED) {
            return;
        }
        std::lock_guard<std::mutex> lock(path.mutex());
        // A close that overlapped this one may have finished while this one waited for the lock.
        if (this->state.load() == CLOSED) {
            return;
        }
        const auto deadline = this->registrationDeadline();
        if (!destroying.load()) {
            std::weak_ptr<EventsHandler> handler(this->shared_from_this());
            const std::string identity = path.identity();
            this->zpbKiv->unregisterPublisher(path.endpoint(), identity, handler, deadline);
            this->waitForEvent(UNREGISTERED, deadline);
        } else {
            std::weak_ptr<EventsHandler> handler;
            const std::string identity = path.identity();
            // A registered publisher gives its endpoint back before its last owner's release
            // returns; one whose registration was refused or never answered has nothing left
            // to wait for, the runtime's thread having been waited for as long as it could answer.
            this->zpbKiv->unregisterPublisher(path.endpoint(), identity, handler,
                                              this->state.load() == INITIALIZED ? deadline : answerDeadline);
        }
        endWaits();
    }

    // The close once the process's end has begun (ZpbEntityEnd): the publisher and its instance
    // publishers refuse every later publish, and a publish waiting for its socket gives up,
    // without the wait for the publishes under way and without the runtime, whose threads the
    // end leaves alone.
    void endWaits() {
        instancePublishers.closeAll();
        this->state.store(CLOSED);
    }

private:
    friend class ZpbPublishing<dov::kiv::ps::Publisher<T>, T, ST, ZpbPublisher<T, ST>>;
    friend class ZpbInstancePublisher<T, ST>;
    friend class ZpbPublisherDelegator<T, ST>;

    // The publish path of the publisher and of all its instance publishers.
    void publishFrame(const double* timestamp, const ZpbEntityFrame& frame, const std::chrono::milliseconds& timeout) {
        path.publish(timestamp, timeout, this->state, frame);
    }

    ZpbPublishPath path;
    log4cplus::Logger& logger = path.logger();
    std::atomic<bool> destroying{false};
    // Until when the runtime may still answer the registration; the past until the runtime has
    // taken it in hand (or where it refused it).
    util::Deadline answerDeadline = util::Deadline::after(std::chrono::milliseconds(0));
    ZpbInstanceList instancePublishers;
};

// Publishes through its publisher, bound to one sample of the topic (copied at creation),
// which serves as the template of createDataEntity(). Owned by the application alone; holds
// one share of the publisher and is listed by it so that the publisher's close() closes it.
template <typename T, typename ST>
class ZpbInstancePublisher
    : public ZpbPublishing<dov::kiv::ps::InstancePublisher<T>, T, ST, ZpbInstancePublisher<T, ST>> {
public:
    ZpbInstancePublisher(std::shared_ptr<ZpbPublisher<T, ST>> publisher, const T& instance)
        : publisher(std::move(publisher)) {
        boundSample.copy(obtainImpl<T, ST>(instance, gate.logger()));
    }

    // Leaves the publisher's list, also once the process's end has begun, when the publisher's
    // close still closes what the list holds; not in a forked child, where its lock may have
    // stayed taken.
    ~ZpbInstancePublisher() override {
        gate.close();
        const ZpbEntityEnd::LettingGo release(publisher->runtime());
        if (!release.leavesAlone() || release.endsWaits()) {
            publisher->instancePublishers.remove(gate);
        }
        release.keep(publisher);
    }

    ZpbInstancePublisher(const ZpbInstancePublisher&) = delete;
    ZpbInstancePublisher& operator=(const ZpbInstancePublisher&) = delete;

    std::shared_ptr<T> createDataEntity() override {
        const auto open = gate.enter();
        return std::shared_ptr<T>(boundSample.clone());
    }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return publisher->getKiv(); }

    void close() override { gate.close(); }

private:
    friend class ZpbPublishing<dov::kiv::ps::InstancePublisher<T>, T, ST, ZpbInstancePublisher<T, ST>>;
    friend class ZpbPublisherDelegator<T, ST>;

    void publishFrame(const double* timestamp, const ZpbEntityFrame& frame, const std::chrono::milliseconds& timeout) {
        const auto open = gate.enter();
        publisher->publishFrame(timestamp, frame, timeout);
    }

    const std::shared_ptr<ZpbPublisher<T, ST>> publisher;
    ZpbInstanceGate gate;
    ST boundSample;
};

} // namespace dov::kiv::zpb::detail::ps

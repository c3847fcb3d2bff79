#pragma once

#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>
#include <kiv/zpb/detail/ps/ZpbInstanceGate.hpp>
#include <kiv/zpb/detail/ps/ZpbPublishPath.hpp>
#include <kiv/zpb/detail/ps/ZpbPublishing.hpp>
#include <kiv/zpb/detail/ps/ZpbTypeHash.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/InstancePublisher.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::ps {

template <typename T, typename ST>
class ZpbInstancePublisher;
template <typename T, typename ST>
class ZpbPublisherDelegator;

// The half of a zpb topic publisher that no sample type touches: its registration with the
// runtime, the publish path that it and its instance publishers share, its close. Lives under
// shared ownership (its delegator and its instance publishers); the runtime holds it by weak
// reference only, as its events handler.
class ZpbPublisherCore : protected ZpbBasePubSub,
                         public EventsHandler,
                         public std::enable_shared_from_this<ZpbPublisherCore> {
public:
    using ZpbBasePubSub::runtime;

    // Tears down a publisher that nobody closed: unregisters it without waiting for the
    // runtime's answer, since the runtime can no longer reach a handler that is going away.
    ~ZpbPublisherCore() override;

    // Registers with the runtime and waits for its confirmation. The publisher must already
    // be owned by a std::shared_ptr, since the runtime is handed a weak reference to it.
    void init();

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override;

    // Withdraws the registration, closes the instance publishers and ends in CLOSED. Waits for
    // the runtime's thread and its confirmation within the registration's bound, except when the
    // destructor calls it (Registration::withdraw). A failed unregistration leaves everything as
    // it was, so that a later close() retries.
    void closePublisher();

    // The close once the process's end has begun (ZpbEntityEnd): the publisher and its instance
    // publishers refuse every later publish, and a publish waiting for its socket gives up,
    // without the wait for the publishes under way and without the runtime, whose threads the
    // end leaves alone.
    void endWaits();

protected:
    // `typeHash`: the topic type's, which goes into every header.
    ZpbPublisherCore(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                     const std::shared_ptr<ZpbKiv>& zpbKiv, uint32_t typeHash);

    // The publish path of the publisher and of all its instance publishers.
    void publishFrame(const double* timestamp, const ZpbEntityFrame& frame, const std::chrono::milliseconds& timeout) {
        path.publish(timestamp, timeout, this->state, frame);
    }

    ZpbPublishPath path;
    log4cplus::Logger& logger = path.logger();
    std::atomic<bool> destroying{false};
    ZpbInstanceList instancePublishers;
};

// Publishes the samples of one topic of structure T (zpb entity class ST) on a DEALER socket
// of the zpb runtime, which forwards them to the topic's subscribers.
template <typename T, typename ST>
class ZpbPublisher : public ZpbPublisherCore,
                     public ZpbPublishing<dov::kiv::ps::Publisher<T>, T, ST, ZpbPublisher<T, ST>> {
public:
    ZpbPublisher(const std::string& uri, const ZpbBasePubSub::QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                 const std::shared_ptr<ZpbKiv>& zpbKiv)
        : ZpbPublisherCore(uri, qos, properties, zpbKiv, ZpbTypeHash<T>::value) {}

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return this->zpbKiv; }

    // Instance publishers are made by the delegator, which also lists them for close().
    std::unique_ptr<dov::kiv::ps::InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw dov::kiv::IllegalStateException("Not implemented");
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>();
    }

    void close() override { closePublisher(); }

private:
    friend class ZpbPublishing<dov::kiv::ps::Publisher<T>, T, ST, ZpbPublisher<T, ST>>;
    friend class ZpbInstancePublisher<T, ST>;
    friend class ZpbPublisherDelegator<T, ST>;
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

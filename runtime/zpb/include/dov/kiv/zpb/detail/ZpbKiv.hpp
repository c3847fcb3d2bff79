#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/zpb/detail/DirectPublish.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/RequestSend.hpp>
#include <dov/kiv/zpb/detail/ServingRuntime.hpp>
#include <dov/kiv/zpb/detail/rr/ServerRegistry.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zmq {
class socket_t;
class message_t;
}

namespace dov::kiv::zpb::detail {

// The zpb middleware instance: one ZeroMQ context, a poller thread that owns the runtime's
// sockets and delivers the events of the registered entities, a serving thread that does the
// same for the servers, so that requests are served while replies are read, and a publishing
// thread that does it for the hub and the publishers, so that what the process publishes is
// forwarded while what it receives is read.
//
// Topology. Every DEALER from createDealer is connected to the runtime's inproc hub.
// A publisher's DEALER feeds, through the hub, one PUB socket per endpoint ("tcp://" +
// authority), bound on first registration. A subscriber gets a SUB socket connected to the
// publisher's endpoint and subscribed to its topic frame. A client's DEALER feeds, through
// the hub, a network DEALER connected to the service's endpoint, which is handed to the
// client with REGISTERED so that its handler reads the replies from it. A server binds a ROUTER per endpoint.
// Only the poller thread touches the runtime's sockets, save a client's network socket, on
// which sendRequest lets callers send under the client's own lock (or hands their requests to
// the poller) and the publishing thread forwards what comes through the hub, the servers'
// ROUTERs, which are the serving thread's, and the hub and the PUB sockets, which are the
// publishing thread's, save that a publisher sends on its PUB socket under that socket's lock
// (directPublish) while nothing it sent through the hub is still on its way; the entities own
// their DEALERs.
//
// The register and unregister operations may be called from any thread, including from
// inside events() on the runtime's threads, where they take effect before they return.
// Registrations hold handlers by weak reference only; an expired handler is dropped.
class ZpbKiv : public Kiv, public ServingRuntime {
public:
    // The protocol version of the runtime, as its peers read it in every topic-identity frame.
    static constexpr int32_t ZPB_VERSION = detail::ZPB_VERSION;

    ~ZpbKiv() override = default;

    Properties getDefaultProperties() const override;
    void* createPublisher(const std::string& libraryName, const std::string& name, const std::string& uri,
                          const PsQosList& qos, const Properties& properties) override;
    void* createSubscriber(const std::string& libraryName, const std::string& name, const std::string& uri,
                           const PsQosList& qos, const Properties& properties) override;
    void* createMrvSubscriber(const std::string& libraryName, const std::string& name, const std::string& uri,
                              const PsQosList& qos, const Properties& properties) override;
    void* createClient(const std::string& libraryName, const std::string& name, const std::string& uri,
                       const RrQosList& qos, const Properties& properties) override;
    void* createDataEntity(const std::string& libraryName, const std::string& name) override;
    // One server per endpoint: while a server of the URI's endpoint lives, it is returned again.
    std::shared_ptr<dov::kiv::rr::Server> createServer(const std::string& uri, const Properties& properties) override;
    // Whether a live server of this instance is what a client connecting to `endpoint`
    // ("tcp://host:port") reaches: the same port of the same host, or of a loopback name
    // for a loopback name, or any host for a server bound to all interfaces.
    bool servesEndpoint(const std::string& endpoint);
    std::string binding() const override { return "zpb"; }

    // A new DEALER with a unique routing identity, connected to the runtime's hub. Throws a
    // KivException saying why when it cannot be made (the process's descriptors are spent).
    virtual std::unique_ptr<zmq::socket_t> createDealer() = 0;

    // endpoint: "tcp://host:port"; identity: the routing identity of the publisher's DEALER.
    virtual void registerPublisher(const std::string& endpoint, const std::string& identity,
                                   std::weak_ptr<EventsHandler>& handler, const Properties& properties) = 0;
    virtual void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                     std::weak_ptr<EventsHandler>& handler) = 0;
    // As above, waiting for the runtime's thread until `until` at the latest: the entity's close
    // waits for the thread and its UNREGISTERED within one bound, and the teardown of an entity
    // whose registration went unanswered, or was refused, does not wait again. An endpoint not
    // given back by then is given back once that thread comes to it.
    virtual void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                     std::weak_ptr<EventsHandler>& handler, const util::Deadline& until) = 0;

    using DirectPublish = detail::DirectPublish;
    // The direct way of the registered publisher `identity`, asked once its REGISTERED has come;
    // none where the runtime offers none (the publisher sends through its DEALER only).
    virtual std::shared_ptr<DirectPublish> directPublish(const std::string& identity) = 0;

    // REGISTERED hands over the subscription socket, POLLER_READABLE follows while messages wait.
    // A subscription that cannot be made (the process's descriptors are spent) throws a
    // KivException saying why, before anything is delivered.
    virtual void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                                    std::weak_ptr<EventsHandler>& handler) = 0;
    // As above, with the subscriber's properties, from which the runtime takes the bound of
    // the messages its socket accepts ("zpb.maxMessageSize").
    virtual void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                                    std::weak_ptr<EventsHandler>& handler, const Properties& properties) = 0;
    // An empty handler withdraws the registration without an UNREGISTERED event.
    virtual void unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket,
                                      std::weak_ptr<EventsHandler>& handler) = 0;

    // identity: the routing identity of the client's DEALER. REGISTERED hands over the socket
    // on which replies arrive; CONNECTED, DISCONNECTED and HEARTBEAT_REQUEST follow. The
    // properties bound the replies that the network socket accepts ("zpb.maxMessageSize").
    // A client that cannot be set up throws as a subscriber does.
    virtual void registerClient(const std::string& identity, const std::string& uri,
                                std::weak_ptr<EventsHandler>& handler, const Properties& properties) = 0;
    virtual void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler>& handler,
                                  std::shared_ptr<zmq::socket_t>& socket) = 0;

    using RequestSend = detail::RequestSend;
    // Sends the three frames of a request of the registered client `identity` on its network
    // socket from the calling thread, sparing the poller a wake-up per request; while other
    // requests of the client await their replies (`othersAwaited`), the request is handed to
    // the poller thread instead, which sends it before it reads them. REFUSED: the socket
    // could not take the message now; RECONNECTING: it could not, or would have lost it, having
    // lost its connection, which is being made anew; UNAVAILABLE: no such client, the caller
    // sends through its DEALER instead (with the payload untouched).
    virtual RequestSend sendRequest(const std::string& identity, const std::string& topicFrame,
                                    const std::string& header, zmq::message_t& payload, bool othersAwaited = false) = 0;

    // Runs task on the poller thread: at once when called there, else soon. Exceptions of
    // the task are logged.
    virtual void postPolling(std::function<void()> task) = 0;
    virtual bool onPollerThread() const = 0;
    // A runtime without a serving thread of its own serves the servers on the poller thread.
    void postServing(std::function<void()> task) override { postPolling(std::move(task)); }
    bool onServingThread() const override { return onPollerThread(); }

    // The real runtime, with its own context and poller thread.
    static std::shared_ptr<ZpbKiv> create();

    // Whether this instance was made before a fork of which the calling process is a child:
    // its threads stayed in the parent (see ZpbEntityEnd.hpp).
    bool madeBeforeFork() const noexcept { return m_made.inherited(); }

protected:
    ZpbKiv() = default;

    std::shared_ptr<ZpbKiv> self();

private:
    const util::ForkStamp m_made;
    rr::ServerRegistry m_servers;
};

} // namespace dov::kiv::zpb::detail

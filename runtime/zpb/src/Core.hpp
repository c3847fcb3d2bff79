#pragma once

#include "AcceptShedding.hpp"
#include "ClientLink.hpp"
#include "Listeners.hpp"
#include "PollThread.hpp"
#include "SocketBudget.hpp"
#include "SocketMonitor.hpp"
#include "Sockets.hpp"

#include <dov/kiv/zpb/detail/DirectPublish.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/RequestSend.hpp>
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <zmq.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

// What the runtime does, on its three threads.
//
// Threads. The poller ("kiv-zpb-poll") owns the subscribers' and clients' sockets with their
// monitors and the monitors' reader, and sends the heartbeats. The serving thread
// ("kiv-zpb-serve") owns the servers' sockets, so that serving requests and reading replies go
// on side by side. The publishing thread ("kiv-zpb-publish") owns the hub and the publishers'
// endpoints, so that forwarding what the process publishes and reading what it receives go on
// side by side too. What a thread owns is used on that thread only; other threads hand it tasks
// (postPolling, postServing, postPublishing), which run at once when posted from the thread itself. A
// socket in a thread's poll set is closed between poll rounds, never under a handler.
//
// The sockets used off their thread are a client's network socket (ClientLink): callers send
// their requests on it, or hand them to the poller, which sends them before it reads replies,
// and the publishing thread forwards to it what a client sent through the hub (the poller polls
// only its descriptor); and a publisher's endpoint (PubSocket), on which publishers send from
// their own threads while the publishing thread does not forward on it and nothing they sent
// through the hub is still on its way (PubLink).
//
// Locks:
// - m_linksMutex: the map from a client's identity to its link, from any thread; held only
//   while the map is read or changed.
// - ClientLink::mutex (recursive): every use of the client's network socket. The poller holds
//   it for one read of a reply, while the client's handler runs, so that what the handler
//   sends or closes may take it again. Taken before the link's outboxMutex.
// - ClientLink::outboxMutex: the requests handed over.
// - PollThread's commands mutex: its posted tasks and whether it stops; its noted links' mutex:
//   the clients' links that callers sent on or handed requests to.
// - SocketBudget's mutex: the descriptors counted, from any thread; AcceptShedding's: one
//   shedding at a time.
// - m_endMutex: the poller's end waits under it for the serving and publishing threads' ends.
// - m_pubLinksMutex: the map from a publisher's identity to its link, from any thread; held
//   only while the map is read or changed.
// - PubSocket::mutex: every use of a publisher's endpoint socket by a publisher or by the
//   publishing thread (its forwarding, its reads of the socket's news), taken with no other
//   lock of the runtime held. The publishing thread takes the socket out under it before it
//   stops the socket's monitor or closes it.
// No lock is held while a handler or a task runs, save the link of the client whose handler
// reads (and so a task that handler posts to its own thread, which runs at once).
class Core : public std::enable_shared_from_this<Core> {
public:
    Core();

    void start();
    void shutdown();

    bool onPollerThread() const { return m_main.onThread(); }
    bool onServingThread() const { return m_serving.onThread(); }
    bool onPublishingThread() const { return m_publishing.onThread(); }

    // Tasks of the runtime itself, each of which marks the poller's sockets it uses.
    void postPolling(std::function<void()> task) { m_main.post(std::move(task)); }
    // A task from outside the runtime, which may use any of the poller's sockets: each is
    // looked at again after it.
    void postForeign(std::function<void()> task) {
        m_main.post([this, task = std::move(task)] {
            m_main.lookAgainAll();
            task();
        });
    }
    void postServing(std::function<void()> task) { m_serving.post(std::move(task)); }
    // A task from outside the runtime, which may use any of the servers' sockets (a reply).
    void postServingForeign(std::function<void()> task) { m_serving.post(std::move(task), true); }
    void postPublishing(std::function<void()> task) { m_publishing.post(std::move(task)); }
    // Whether the thread that `post` (postPolling, postServing or postPublishing) hands tasks to will
    // run them.
    bool accepting(void (Core::*post)(std::function<void()>)) { return threadOf(post).accepting(); }

    // Why a registration failed (a KivException's text), or nothing once it is in place; told
    // before the entity's REGISTERED is delivered, so that the caller waits for no handler.
    using Answer = std::function<void(const std::string& failure)>;

    // Any thread. Throws a KivException when the socket cannot be made.
    std::unique_ptr<zmq::socket_t> createDealer();

    // On the publishing thread.
    // Why the publisher's endpoint could not be bound; empty once it is registered.
    std::string registerPublisher(const std::string& endpoint, const std::string& identity,
                                  const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize);
    std::string unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                    const std::weak_ptr<EventsHandler>& handler);

    // On the poller thread.
    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize,
                            const Answer& answer);
    void unregisterSubscriber(const SocketPtr& socket, const std::weak_ptr<EventsHandler>& handler);
    void registerClient(const std::string& identity, const std::string& uri,
                        const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize, const Answer& answer);
    void unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler, SocketPtr socket);

    // On the serving thread, as everything that touches the servers' sockets.
    // Why the endpoint could not be bound; empty once the server is registered.
    std::string registerServer(const std::string& endpoint, const std::weak_ptr<EventsHandler>& handler,
                               int64_t maxMessageSize);
    std::string unregisterServer(const std::string& endpoint, const std::weak_ptr<EventsHandler>& handler);

    // Any thread: the direct way of the registered publisher `identity` (ZpbKiv::directPublish).
    std::shared_ptr<DirectPublish> directPublish(const std::string& identity);

    // Any thread. Holding the link's mutex keeps the poller off the socket meanwhile.
    RequestSend sendRequest(const std::string& identity, const std::string& topicFrame, const std::string& header,
                            zmq::message_t& payload, bool othersAwaited);

private:
    // A publisher's endpoint socket, shared by the publishing thread and the publishers that
    // send on it directly; `socket` is empty once the endpoint is released.
    struct PubSocket {
        std::mutex mutex;
        SocketPtr socket;
        int sentSinceRefresh = 0;
    };

    // Counts a message sent on `pub`'s socket, and takes in the commands of its subscribers'
    // reads every PUB_REFRESH messages; the caller holds `pub.mutex`.
    static void countSent(PubSocket& pub);

    // A registered publisher's direct way to its endpoint's socket. What it sent through the
    // hub and the publishing thread has not forwarded yet is counted: a sample sent directly
    // meanwhile would overtake it. The count is raised once the DEALER took a message and
    // lowered, under the socket's lock, once the publishing thread forwards it, in either
    // order; the publisher's next sample, which comes after the raise on its own thread, sees
    // it right.
    class PubLink : public DirectPublish {
    public:
        explicit PubLink(std::shared_ptr<PubSocket> pub) : pub(std::move(pub)) {}

        bool send(const std::string& topicFrame, const std::string& header, zmq::message_t& payload) override;
        void sentThroughHub() noexcept override { ++inHub; }

        // On the publishing thread, as it forwards one of the publisher's messages.
        void forwarded() noexcept { --inHub; }
        // The publisher's registration has ended: nothing more goes out directly.
        void end() noexcept { ended.store(true); }

    private:
        const std::shared_ptr<PubSocket> pub;
        std::atomic<int> inHub{0};
        std::atomic<bool> ended{false};
    };

    struct PubEndpoint {
        std::shared_ptr<PubSocket> pub;
        // The socket's news taken in as it comes: ZeroMQ ends the pipe of a subscriber that left
        // only when the socket is next used, and until then keeps what it held for it.
        PolledPtr news;
        int users = 0;
    };

    struct PublisherEntry {
        std::string endpoint;
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<PubLink> link;
    };

    struct ClientEntry {
        std::weak_ptr<EventsHandler> handler;
        SocketPtr network;
        Connection connection;
        ClientLinkPtr link;
        PolledPtr polled;
    };

    struct SubscriberEntry {
        SocketPtr socket;
        Connection connection;
        PolledPtr polled;
    };

    // Whose connection a monitor follows: a subscriber's (its socket) or a client's (its identity).
    struct Watched {
        zmq::socket_t* subscriber = nullptr;
        std::string client;
    };

    static void guarded(const std::function<void()>& task, const char* what) { PollThread::guarded(task, what); }

    PollThread& threadOf(void (Core::*post)(std::function<void()>)) {
        return post == &Core::postPolling ? m_main : post == &Core::postServing ? m_serving : m_publishing;
    }
    bool onOwnThread() const { return onPollerThread() || onServingThread() || onPublishingThread(); }
    // At the end of the serving or the publishing thread: the poller's end may go on.
    void ended();

    // Calls the handler if it still exists and answers what it returns (false when it is
    // gone); what it throws is logged, and counts as true.
    static bool deliver(const std::weak_ptr<EventsHandler>& handler, SocketPtr socket, ZpbKivEvent event);
    // One POLLER_READABLE: the handler reads a message, or answers false when none waited. A
    // client's link is held for the one read only, so that its callers' sends go on between.
    // The handler counts as reading (PollThread::handling) while it runs, not while its last
    // owner, which may let go of it meanwhile, tears it down here afterwards.
    static bool deliverReadable(PollThread& thread, const Polled& polled);
    void dispatch(PollThread& thread, const PolledPtr& polled);
    void loop();
    void serve();
    // Names the calling thread, which is `thread`'s own, and runs its tasks and handlers until
    // it is stopped, and opens the doors of `listeners` when due.
    void pollUntilStopped(PollThread& thread, const char* name, Listeners& listeners);
    void forwardPublished();
    void cleanup();

    void unregisterSocket(PollThread& thread, const SocketPtr& socket, const std::weak_ptr<EventsHandler>& handler);
    // The publisher's direct way ends with its registration; on the publishing thread.
    void endLink(const std::string& identity, const PublisherEntry& entry);
    void releasePub(const std::string& endpoint);
    // False when it stopped with messages left. On the publishing thread.
    bool onHubReadable();
    void removeClient(const std::string& identity);
    // The link of client `identity`, or none; from any thread.
    ClientLinkPtr findLink(const std::string& identity);
    // The subscriber's watch goes; its socket is the caller's to remove and close.
    void removeSubscriber(zmq::socket_t* socket);
    // Makes `socket` of `type`, set up by `configure`, and binds it to `endpoint`, the
    // endpoint of a publisher or server (`what`), among `listeners`: why it could not, or
    // nothing. On the thread that owns such sockets.
    std::string listen(SocketPtr& socket, zmq::socket_type type, const std::string& endpoint, const char* what,
                       const std::function<void(zmq::socket_t&)>& configure, Listeners& listeners);
    // What `event` tells of `connection`, and of the descriptors it is still to take.
    void applyEvent(Connection& connection, uint16_t event, const std::function<void(bool)>& changed);
    // A connection that goes: its descriptors are no longer counted.
    void forget(const Connection& connection);
    // Logs why an entity cannot be made and tells its caller.
    static void refuse(const Answer& answer, const std::string& failure);
    // The events the monitors reported, up to a bound; false when it stopped with events left.
    bool readMonitors();
    void onClientEvent(const std::string& identity, uint16_t event);
    // Subscribers let go of without unregistering: their sockets go.
    void sweepSubscribers();
    void reconnectAbandoned();
    void heartbeat();

    // With replies on their way, a caller's send on the socket would take in their news and
    // leave the poller to be told, at the price of a look at the socket per request; the
    // poller, which reads those replies anyway, sends the request before it reads them. It is
    // woken only when it sleeps.
    RequestSend handOver(const ClientLinkPtr& link, const std::string& topicFrame, const std::string& header,
                         zmq::message_t& payload);
    // Any use of the socket runs its pending commands, among them the one announcing a reply:
    // its descriptor is then quiet although a reply waits, and the poller must be told. A poller
    // at work looks at the socket again in its next round; only a sleeping one is woken, and
    // only when a reply waits. Caller holds the link's mutex.
    void recheckAfterSend(const ClientLinkPtr& link);
    void closeLink(const std::string& identity, const ClientLinkPtr& link);
    // Keeps everything of the connection that `socket` makes on one of the context's I/O threads,
    // the next in turn: ZeroMQ otherwise sets a lost connection's retry up on whichever thread
    // carries least, and a retry that comes from another thread may come after the grace in
    // which the runtime waits for it (ABANDON_GRACE), so that a connection ZeroMQ still retries
    // would be taken for given up. A subscriber's socket goes on the thread of its endpoint
    // instead (ioThreadOfEndpoint). Poller thread.
    void keepOnOneIoThread(zmq::socket_t& socket, unsigned ioThread);
    unsigned nextIoThread();
    // The I/O thread of a subscriber or a publisher of `endpoint`. Where the process both
    // publishes and subscribes on an endpoint, the publisher's end of each connection and the
    // subscriber's end go on the same thread: a sample then crosses the loopback within one
    // thread, where on two threads the sending one cost as much as the two ends on one, and
    // large samples arrived at half the rate. The first subscriber or publisher of an endpoint
    // takes the next thread in turn; a subscriber follows a publisher of the process, and a
    // publisher the first subscriber. Subscribers of an endpoint the process does not publish
    // on take the next thread in turn each, so that the connections to other processes stay
    // spread. Any thread.
    unsigned ioThreadOfEndpoint(const std::string& endpoint, bool publishing);
    // A publisher's endpoint given back: its later subscribers are spread again. Any thread.
    void endpointReleased(const std::string& endpoint);

    zmq::context_t m_context;
    const int m_ioThreads;
    SocketBudget m_budget;
    const std::string m_prefix;
    SocketPtr m_hub;
    // Subscribers and clients; heartbeats.
    PollThread m_main;
    // The servers.
    PollThread m_serving;
    // The hub and the publishers.
    PollThread m_publishing;
    // The hub in the publishing thread's set.
    PolledPtr m_hubPolled;
    std::mutex m_endMutex;
    std::condition_variable m_end;
    int m_ended = 0;
    std::atomic<unsigned> m_dealers{0};
    SocketMonitor m_monitor;
    // The listening sockets of the publishers' endpoints (the publishing thread's) and of the
    // servers (the serving thread's), and what takes in and closes what waits at them at the limit.
    AcceptShedding m_shedding;
    Listeners m_publishingListeners;
    Listeners m_servingListeners;
    // The monitors' reader in the poller's set.
    PolledPtr m_monitors;
    std::mutex m_linksMutex;
    std::map<std::string, ClientLinkPtr> m_links;

    std::mutex m_pubLinksMutex;
    std::map<std::string, std::shared_ptr<PubLink>> m_pubLinks;

    // Owned by the publishing thread.
    std::map<std::string, PubEndpoint> m_pubs;
    std::map<std::string, PublisherEntry> m_publishers;
    // The I/O thread that the next connection or endpoint is kept on, and the thread of each
    // endpoint that a subscriber or a publisher named first, with whether the process publishes
    // on it; under m_ioThreadsMutex.
    struct EndpointIoThread {
        unsigned ioThread;
        bool published;
    };
    std::mutex m_ioThreadsMutex;
    unsigned m_nextIoThread = 0;
    std::map<std::string, EndpointIoThread> m_endpointIoThreads;
    // Owned by the poller thread.
    std::map<std::string, ClientEntry> m_clients;
    std::map<zmq::socket_t*, SubscriberEntry> m_subscribers;
    // By the name of their monitor.
    std::map<std::string, Watched> m_watched;
    // Owned by the serving thread.
    std::map<std::string, SocketPtr> m_servers;
};

} // namespace dov::kiv::zpb::detail::runtime

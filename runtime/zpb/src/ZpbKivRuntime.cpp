#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/LogThrottle.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <network/uri.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dov::kiv::zpb::detail {
namespace {

constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{1000};
// Deliveries of POLLER_READABLE to one socket per poll round, so that a handler that leaves
// its input unread cannot stall the others.
constexpr int MAX_DELIVERIES = 64;
constexpr int MAX_FORWARDS = 1024;

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("qem.kiv.zpb.internal");
    return instance;
}

// ZeroMQ brings its network support (libpgm's locks) up with the first context of the process
// and down again with the last one. A runtime's context ends on the runtime's own thread, which
// nobody joins when the last owner lets go from a handler, so its end could overlap the start
// of the next runtime's context on another thread. One context, kept for the whole process and
// never used, keeps the network support up from the first runtime on.
std::atomic<void*> networkSupport{nullptr};

void holdNetworkSupport() {
    static const bool held = [] {
        networkSupport = zmq_ctx_new();
        return true;
    }();
    (void)held;
}

// Forks seen by this process as a child. A runtime made before the latest one is the parent's:
// its threads did not come along, and neither its threads nor its context can be ended here.
std::atomic<unsigned> forksSeen{0};

// The end of a forked child: the static teardown of the libraries would wait for threads of
// the parent that the fork did not copy (ZeroMQ's, log4cplus's), so the child ends here,
// first of its exit handlers, with its standard streams flushed.
void endForkedChild(int status, void*) {
    std::fflush(nullptr);
    _exit(status);
}

void markForkedChild() {
    ++forksSeen;
    on_exit(endForkedChild, nullptr);
}

void watchForks() {
    static const int watching = pthread_atfork(nullptr, nullptr, markForkedChild);
    (void)watching;
}

using SocketPtr = std::shared_ptr<zmq::socket_t>;

// A request handed to the poller thread for sending.
struct OutgoingRequest {
    std::string topicFrame;
    std::string header;
    zmq::message_t payload;
};

// Requests handed over and not yet sent, per client at most; more are refused like a full socket.
constexpr std::size_t OUTBOX_LIMIT = 1000;

// The network socket of a client, shared by the poller thread, which reads the replies and
// forwards what comes through the hub, and the callers, which send their requests on it
// directly or hand them to the poller. Every use of the socket holds the mutex; the poller
// polls its descriptor only.
struct ClientLink {
    std::recursive_mutex mutex;
    SocketPtr network;
    int descriptor = -1;
    // Written under the mutex.
    std::atomic<bool> closed{false};
    // Set by a caller whose send took in a reply: the descriptor will not tell the poller.
    std::atomic<bool> recheck{false};
    // Requests handed over, in the order given; `outgoing` tells the poller that some wait.
    std::mutex outboxMutex;
    std::deque<OutgoingRequest> outbox;
    std::atomic<bool> outgoing{false};
};
using ClientLinkPtr = std::shared_ptr<ClientLink>;

// A socket in the poll set: either delivered to an entity's handler or read by the runtime.
struct Polled {
    SocketPtr socket;
    // What the poll waits on: the socket's ZMQ_FD, which tells only that the socket has news
    // since someone last looked, not that input waits.
    int descriptor = -1;
    std::weak_ptr<EventsHandler> handler;
    // Reads what waits; false when it stopped with input left.
    std::function<bool()> onReadable;
    std::string clientIdentity;
    ClientLinkPtr link;
    bool removed = false;
    // Input may wait that the descriptor will not announce again: looked at in the next round
    // whatever the poll says. New sockets start so.
    bool unannounced = true;
};
using PolledPtr = std::shared_ptr<Polled>;

// One thread of the runtime: the sockets it polls and the tasks posted to it. Sockets in its
// poll set are used only on its thread, save a client's network socket (see ClientLink).
class PollThread {
public:
    PollThread() : m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (m_wakeFd < 0) {
            throw KivException("Cannot create the zpb runtime's wake-up descriptor");
        }
    }
    ~PollThread() { ::close(m_wakeFd); }
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    bool onThread() const { return id.load() == std::this_thread::get_id(); }
    // Whether the thread is in, or about to enter, a poll that only its descriptors end.
    bool sleeping() const { return m_sleeping.load(); }

    void post(std::function<void()> task) {
        if (onThread()) {
            guarded(task, "Runtime task");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_commandsMutex);
            m_commands.push_back(std::move(task));
            m_posted.store(true);
        }
        wake();
    }

    // Whether tasks wait to be run; looked at between two deliveries of a busy socket.
    bool posted() const { return m_posted.load(); }

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_commandsMutex);
            m_stopping = true;
        }
        wake();
    }

    // Joins the thread, or lets it end by itself when called on it or on `other`, which may
    // be waiting for this one.
    void finish(const PollThread& other) {
        if (!thread.joinable()) {
            return;
        }
        if (onThread() || other.onThread()) {
            thread.detach();
        } else {
            thread.join();
        }
    }

    // Runs the posted tasks; false once the thread is to stop.
    bool runCommands() {
        std::deque<std::function<void()>> commands;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(m_commandsMutex);
            commands.swap(m_commands);
            m_posted.store(false);
            stopping = m_stopping;
        }
        for (auto& command : commands) {
            guarded(command, "Runtime command");
        }
        if (!commands.empty()) {
            // A task may have used a polled socket and with it taken in the news its
            // descriptor would have given.
            for (const auto& polled : m_polled) {
                polled->unannounced = true;
            }
        }
        return !stopping;
    }

    // Waits up to `timeout` (forever when negative, not at all while input is known to wait)
    // and fills `ready` with the entries to look at.
    void poll(std::chrono::milliseconds timeout, std::vector<PolledPtr>& ready) {
        ready.clear();
        closePending();
        m_snapshot.assign(m_polled.begin(), m_polled.end());
        m_items.resize(m_snapshot.size() + 1);
        m_items[0] = pollfd{m_wakeFd, POLLIN, 0};
        bool waiting = false;
        for (std::size_t i = 0; i < m_snapshot.size(); ++i) {
            m_items[i + 1] = pollfd{m_snapshot[i]->descriptor, POLLIN, 0};
            waiting = waiting || m_snapshot[i]->unannounced;
        }
        // Told before the rechecks are looked at: a sender that finds the thread awake leaves
        // its recheck to it, one that finds it sleeping wakes it when a reply waits.
        m_sleeping.store(true);
        for (std::size_t i = 0; i < m_snapshot.size() && !waiting; ++i) {
            const ClientLinkPtr& link = m_snapshot[i]->link;
            waiting = link && (link->recheck.load() || link->outgoing.load());
        }
        const int wait = waiting ? 0 : static_cast<int>(timeout.count());
        const int rc = ::poll(m_items.data(), m_items.size(), wait);
        m_sleeping.store(false);
        if (rc < 0) {
            if (errno != EINTR) {
                LOG4CPLUS_ERROR(logger(), "Poll failed: code:" << errno << " msg:" << std::strerror(errno));
            }
            return;
        }
        if (m_items[0].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(m_wakeFd, &count, sizeof count);
        }
        for (std::size_t i = 0; i < m_snapshot.size(); ++i) {
            const PolledPtr& polled = m_snapshot[i];
            const bool recheck =
                polled->link && (polled->link->recheck.exchange(false) || polled->link->outgoing.load());
            if ((m_items[i + 1].revents & (POLLIN | POLLERR)) || polled->unannounced || recheck) {
                ready.push_back(polled);
            }
        }
    }

    static void guarded(const std::function<void()>& task, const char* what) {
        try {
            task();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), what << " failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), what << " failed with an unknown exception");
        }
    }

    void add(const PolledPtr& polled) { m_polled.push_back(polled); }

    PolledPtr find(const zmq::socket_t* socket) const {
        for (const auto& polled : m_polled) {
            if (polled->socket.get() == socket) {
                return polled;
            }
        }
        return {};
    }

    void remove(const PolledPtr& polled) {
        polled->removed = true;
        for (auto it = m_polled.begin(); it != m_polled.end(); ++it) {
            if (*it == polled) {
                m_polled.erase(it);
                break;
            }
        }
    }

    // Sockets are closed between poll rounds, never under a handler that may still use them.
    void closeLater(const SocketPtr& socket) {
        if (socket) {
            m_toClose.push_back(socket);
        }
    }

    void closePending() {
        for (auto& socket : m_toClose) {
            socket->close();
        }
        m_toClose.clear();
    }

    // At the end of the thread: every polled socket closed.
    void closeAll() {
        for (const auto& entry : m_polled) {
            entry->removed = true;
            entry->socket->close();
        }
        m_polled.clear();
        closePending();
    }

    std::thread thread;
    std::atomic<std::thread::id> id{};

private:
    const int m_wakeFd;
    std::atomic<bool> m_sleeping{false};
    std::mutex m_commandsMutex;
    std::deque<std::function<void()>> m_commands;
    std::atomic<bool> m_posted{false};
    bool m_stopping = false;

    // Owned by the thread.
    std::vector<PolledPtr> m_polled;
    std::vector<PolledPtr> m_snapshot;
    std::vector<pollfd> m_items;
    std::vector<SocketPtr> m_toClose;
};

// Messages sent on a PUB socket between two looks at its news. A PUB learns how far its
// subscribers have read only from commands, which its sends take in at most once a
// millisecond; at a high rate it would count messages long read as still queued, take its
// subscribers' queues for full and drop. Asking for its events takes the commands in.
constexpr int PUB_REFRESH = 128;

struct PubEndpoint {
    SocketPtr socket;
    int users = 0;
    int sentSinceRefresh = 0;
};

struct PublisherEntry {
    std::string endpoint;
    std::weak_ptr<EventsHandler> handler;
};

// How long after a lost connection ZeroMQ must have been seen retrying it. Its retry is set up
// at once, within the same turn of its I/O thread; one that has not come by then never will.
constexpr std::chrono::milliseconds ABANDON_GRACE{100};

// The connection of a connecting socket to its one endpoint, followed through the socket's
// monitor. ZeroMQ gives an endpoint up for good after a protocol error, which a frame over the
// socket's bound is: it reports the disconnection and, unlike after a lost connection, never
// tries again, and the socket would hear nothing more from anyone. The runtime then connects
// the endpoint anew.
struct Connection {
    std::string endpoint;
    SocketPtr monitor;
    bool connected = false;
    // When the connection was lost while ZeroMQ has not been seen retrying it since.
    std::optional<std::chrono::steady_clock::time_point> lostAt;
};

struct ClientEntry {
    std::weak_ptr<EventsHandler> handler;
    SocketPtr network;
    Connection connection;
    ClientLinkPtr link;
    std::vector<PolledPtr> polled;
};

struct SubscriberEntry {
    SocketPtr socket;
    Connection connection;
    std::vector<PolledPtr> polled;
};

bool receiveMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& parts) {
    parts.clear();
    zmq::message_t first;
    if (!retryOnEintr([&] { return socket.recv(first, zmq::recv_flags::dontwait); })) {
        return false;
    }
    parts.push_back(std::move(first));
    while (retryOnEintr([&] { return socket.get(zmq::sockopt::rcvmore); })) {
        zmq::message_t part;
        if (!retryOnEintr([&] { return socket.recv(part, zmq::recv_flags::dontwait); })) {
            break;
        }
        parts.push_back(std::move(part));
    }
    return true;
}

// Sends parts[from..]; a socket that cannot take the message now drops it.
void forward(zmq::socket_t& socket, std::vector<zmq::message_t>& parts, std::size_t from) {
    for (std::size_t i = from; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const auto flags = last ? zmq::send_flags::dontwait : (zmq::send_flags::dontwait | zmq::send_flags::sndmore);
        if (!retryOnEintr([&] { return socket.send(parts[i], flags); })) {
            return;
        }
    }
}

// Sends the three frames of a request without waiting; false when the socket cannot take it
// now. Throws what the socket throws.
bool sendRequestFrames(zmq::socket_t& socket, const std::string& topicFrame, const std::string& header,
                       zmq::message_t& payload) {
    const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    if (!retryOnEintr([&] { return socket.send(zmq::buffer(topicFrame), more); })) {
        return false;
    }
    // Once the first frame is queued the rest of the message goes out with it.
    retryOnEintr([&] { return socket.send(zmq::buffer(header), more); });
    retryOnEintr([&] { return socket.send(payload, zmq::send_flags::dontwait); });
    return true;
}

class Core : public std::enable_shared_from_this<Core> {
public:
    Core() {
        static std::atomic<unsigned> instances{0};
        m_prefix = "inproc://kiv-zpb-" + std::to_string(::getpid()) + "-" + std::to_string(instances++);
        m_hub = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::router);
        m_hub->set(zmq::sockopt::linger, 0);
        retryOnEintr([&] { m_hub->bind(m_prefix + "-hub"); });
    }

    void start() {
        auto hub = std::make_shared<Polled>();
        hub->socket = m_hub;
        hub->descriptor = m_hub->get(zmq::sockopt::fd);
        hub->onReadable = [this] { return onHubReadable(); };
        m_main.add(hub);
        m_main.thread = std::thread([self = shared_from_this()] { self->loop(); });
        m_serving.thread = std::thread([self = shared_from_this()] { self->serve(); });
    }

    void shutdown() {
        m_serving.stop();
        m_main.stop();
        // The last owner may let go from inside a handler on either thread: the loops end
        // when the handler returns, and the threads clean up after themselves.
        m_serving.finish(m_main);
        m_main.finish(m_serving);
    }

    bool onPollerThread() const { return m_main.onThread(); }
    bool onServingThread() const { return m_serving.onThread(); }

    void post(std::function<void()> task) { m_main.post(std::move(task)); }
    void postServing(std::function<void()> task) { m_serving.post(std::move(task)); }

    std::unique_ptr<zmq::socket_t> createDealer() {
        auto socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::dealer);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::routing_id, "kiv-" + std::to_string(m_dealers++));
        retryOnEintr([&] { socket->connect(m_prefix + "-hub"); });
        return socket;
    }

    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
        auto& pub = m_pubs[endpoint];
        if (!pub.socket) {
            // An endpoint just given up must be free before it is bound again.
            m_main.closePending();
            auto socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pub);
            socket->set(zmq::sockopt::linger, 200);
            // Subscribers send their subscriptions, which a hostile peer can make any size.
            socket->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
            try {
                retryOnEintr([&] { socket->bind(endpoint); });
            } catch (const zmq::error_t& e) {
                LOG4CPLUS_ERROR(logger(), "Cannot bind publisher endpoint " << endpoint << ": code:" << e.num()
                                                                              << " msg:" << e.what());
                socket->close();
                m_pubs.erase(endpoint);
                return;
            }
            pub.socket = socket;
        }
        ++pub.users;
        if (auto previous = m_publishers.find(identity); previous != m_publishers.end()) {
            releasePub(previous->second.endpoint);
        }
        m_publishers[identity] = PublisherEntry{endpoint, handler};
        LOG4CPLUS_TRACE(logger(), "Publisher " << identity << " registered on " << endpoint);
        deliver(handler, nullptr, REGISTERED);
    }

    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             const std::weak_ptr<EventsHandler>& handler) {
        // What the publisher sent before unregistering still goes out.
        while (!onHubReadable()) {
        }
        if (auto found = m_publishers.find(identity); found != m_publishers.end() && found->second.endpoint == endpoint) {
            m_publishers.erase(found);
            releasePub(endpoint);
        }
        deliver(handler, nullptr, UNREGISTERED);
    }

    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
        SocketPtr socket;
        SubscriberEntry subscriber;
        try {
            subscriber.connection.endpoint = "tcp://" + network::uri(uri).authority();
            socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::sub);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
            subscriber.connection.monitor = watch(*socket);
            retryOnEintr([&] { socket->connect(subscriber.connection.endpoint); });
            retryOnEintr([&] { socket->set(zmq::sockopt::subscribe, topicIdFrame); });
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Cannot subscribe to " << uri << ": " << e.what());
            if (subscriber.connection.monitor) {
                stopMonitor(*socket);
                subscriber.connection.monitor->close();
            }
            if (socket) {
                socket->close();
            }
            return;
        }
        auto polled = std::make_shared<Polled>();
        polled->socket = socket;
        polled->descriptor = socket->get(zmq::sockopt::fd);
        polled->handler = handler;
        auto monitor = std::make_shared<Polled>();
        monitor->socket = subscriber.connection.monitor;
        monitor->descriptor = monitor->socket->get(zmq::sockopt::fd);
        zmq::socket_t* key = socket.get();
        monitor->onReadable = [this, key] {
            if (auto found = m_subscribers.find(key); found != m_subscribers.end()) {
                readMonitor(found->second.connection, nullptr);
            }
            return true;
        };
        subscriber.socket = socket;
        subscriber.polled = {polled, monitor};
        for (const auto& each : subscriber.polled) {
            m_main.add(each);
        }
        m_subscribers[key] = std::move(subscriber);
        deliver(handler, socket, REGISTERED);
    }

    void unregisterSocket(PollThread& thread, const SocketPtr& socket, const std::weak_ptr<EventsHandler>& handler) {
        if (socket) {
            if (auto found = thread.find(socket.get())) {
                thread.remove(found);
                thread.closeLater(socket);
            }
        }
        SocketPtr given = socket;
        deliver(handler, given, UNREGISTERED);
    }

    void registerClient(const std::string& identity, const std::string& uri, const std::weak_ptr<EventsHandler>& handler,
                        int64_t maxMessageSize) {
        ClientEntry client;
        client.handler = handler;
        try {
            client.connection.endpoint = "tcp://" + network::uri(uri).authority();
            client.network = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::dealer);
            client.network->set(zmq::sockopt::linger, 0);
            client.network->set(zmq::sockopt::heartbeat_ivl, 1000);
            client.network->set(zmq::sockopt::heartbeat_timeout, 3000);
            client.network->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
            client.connection.monitor = watch(*client.network);
            retryOnEintr([&] { client.network->connect(client.connection.endpoint); });
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Cannot set up client " << identity << " for " << uri << ": " << e.what());
            if (client.connection.monitor) {
                stopMonitor(*client.network);
            }
            for (const auto& socket : {client.network, client.connection.monitor}) {
                if (socket) {
                    socket->close();
                }
            }
            return;
        }
        // The client's handler reads its replies straight from the network socket, with no
        // inproc hop in between.
        client.link = std::make_shared<ClientLink>();
        client.link->network = client.network;
        client.link->descriptor = client.network->get(zmq::sockopt::fd);
        auto network = std::make_shared<Polled>();
        network->socket = client.network;
        network->descriptor = client.link->descriptor;
        network->handler = handler;
        network->clientIdentity = identity;
        network->link = client.link;
        auto monitor = std::make_shared<Polled>();
        monitor->socket = client.connection.monitor;
        monitor->descriptor = client.connection.monitor->get(zmq::sockopt::fd);
        monitor->onReadable = [this, identity] {
            onMonitor(identity);
            return true;
        };
        client.polled = {network, monitor};
        for (const auto& polled : client.polled) {
            m_main.add(polled);
        }
        if (m_clients.count(identity) != 0) {
            removeClient(identity);
        }
        SocketPtr replySocket = client.network;
        {
            std::lock_guard<std::mutex> lock(m_linksMutex);
            m_links[identity] = client.link;
        }
        m_clients.emplace(identity, std::move(client));
        deliver(handler, replySocket, REGISTERED);
    }

    // Any thread. Holding the link's mutex keeps the poller off the socket meanwhile.
    ZpbKiv::RequestSend sendRequest(const std::string& identity, const std::string& topicFrame,
                                    const std::string& header, zmq::message_t& payload, bool othersAwaited) {
        ClientLinkPtr link;
        {
            std::lock_guard<std::mutex> lock(m_linksMutex);
            if (auto found = m_links.find(identity); found != m_links.end()) {
                link = found->second;
            }
        }
        if (!link) {
            return ZpbKiv::RequestSend::UNAVAILABLE;
        }
        if (othersAwaited) {
            return handOver(*link, topicFrame, header, payload);
        }
        std::lock_guard<std::recursive_mutex> lock(link->mutex);
        if (link->closed) {
            return ZpbKiv::RequestSend::UNAVAILABLE;
        }
        try {
            if (!sendRequestFrames(*link->network, topicFrame, header, payload)) {
                return ZpbKiv::RequestSend::REFUSED;
            }
            recheckAfterSend(*link);
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger(), "Sending a request of client " << identity << " failed: code:" << e.num()
                                                                      << " msg:" << e.what());
            return ZpbKiv::RequestSend::REFUSED;
        }
        return ZpbKiv::RequestSend::SENT;
    }

    // With replies on their way, a caller's send on the socket would take in their news and
    // leave the poller to be told, at the price of a look at the socket per request; the
    // poller, which reads those replies anyway, sends the request before it reads them. It is
    // woken only when it sleeps.
    ZpbKiv::RequestSend handOver(ClientLink& link, const std::string& topicFrame, const std::string& header,
                                 zmq::message_t& payload) {
        {
            std::lock_guard<std::mutex> lock(link.outboxMutex);
            if (link.closed.load()) {
                return ZpbKiv::RequestSend::UNAVAILABLE;
            }
            if (link.outbox.size() >= OUTBOX_LIMIT) {
                return ZpbKiv::RequestSend::REFUSED;
            }
            link.outbox.push_back(OutgoingRequest{topicFrame, header, std::move(payload)});
        }
        // Told before the poller's state is read; the poller does the reverse (see poll()).
        link.outgoing.store(true);
        if (m_main.sleeping()) {
            m_main.wake();
        }
        return ZpbKiv::RequestSend::SENT;
    }

    void unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler, SocketPtr socket) {
        removeClient(identity);
        deliver(handler, socket, UNREGISTERED);
    }

    // On the serving thread, as everything that touches the servers' sockets.
    void registerServer(const std::string& endpoint, const std::weak_ptr<EventsHandler>& handler,
                        int64_t maxMessageSize) {
        m_serving.closePending();
        auto socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::router);
        socket->set(zmq::sockopt::linger, 0);
        // A peer whose frame is over the bound is disconnected (it may connect again); the
        // server's other peers do not notice.
        socket->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
        try {
            retryOnEintr([&] { socket->bind(endpoint); });
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger(), "Cannot bind server endpoint " << endpoint << ": code:" << e.num()
                                                                        << " msg:" << e.what());
            socket->close();
            // Tells the waiting server at once that it will not be served.
            deliver(handler, nullptr, UNREGISTERED);
            return;
        }
        if (auto previous = m_servers.find(endpoint); previous != m_servers.end()) {
            unregisterSocket(m_serving, previous->second, {});
        }
        m_servers[endpoint] = socket;
        auto polled = std::make_shared<Polled>();
        polled->socket = socket;
        polled->descriptor = socket->get(zmq::sockopt::fd);
        polled->handler = handler;
        m_serving.add(polled);
        deliver(handler, socket, REGISTERED);
    }

    void unregisterServer(const std::string& endpoint, const std::weak_ptr<EventsHandler>& handler) {
        SocketPtr socket;
        if (auto found = m_servers.find(endpoint); found != m_servers.end()) {
            socket = found->second;
            m_servers.erase(found);
        }
        unregisterSocket(m_serving, socket, handler);
    }

    void unregisterSubscriber(const SocketPtr& socket, const std::weak_ptr<EventsHandler>& handler) {
        removeSubscriber(socket.get());
        unregisterSocket(m_main, socket, handler);
    }

private:
    static void guarded(const std::function<void()>& task, const char* what) { PollThread::guarded(task, what); }

    // Calls the handler if it still exists and answers what it returns (false when it is
    // gone); what it throws is logged, and counts as true.
    static bool deliver(const std::weak_ptr<EventsHandler>& handler, SocketPtr socket, ZpbKivEvent event) {
        auto live = handler.lock();
        if (!live) {
            return false;
        }
        try {
            return live->events(socket, event);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Handler of " << eventName(event) << " threw: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), "Handler of " << eventName(event) << " threw an unknown exception");
        }
        return true;
    }

    // One POLLER_READABLE: the handler reads a message, or answers false when none waited. A
    // client's link is held for the one read only, so that its callers' sends go on between.
    static bool deliverReadable(const Polled& polled) {
        std::optional<std::lock_guard<std::recursive_mutex>> linkLock;
        if (polled.link) {
            linkLock.emplace(polled.link->mutex);
            if (polled.link->closed) {
                return false;
            }
        }
        return deliver(polled.handler, polled.socket, POLLER_READABLE);
    }

    void releasePub(const std::string& endpoint) {
        auto found = m_pubs.find(endpoint);
        if (found != m_pubs.end() && --found->second.users <= 0) {
            m_main.closeLater(found->second.socket);
            m_pubs.erase(found);
        }
    }

    void removeClient(const std::string& identity) {
        auto found = m_clients.find(identity);
        if (found == m_clients.end()) {
            return;
        }
        closeLink(identity, found->second.link);
        stopMonitor(*found->second.network);
        for (const auto& polled : found->second.polled) {
            m_main.remove(polled);
        }
        for (const auto& socket : {found->second.network, found->second.connection.monitor}) {
            m_main.closeLater(socket);
        }
        m_clients.erase(found);
    }

    // The subscriber's watch goes; its socket is the caller's to remove and close.
    void removeSubscriber(zmq::socket_t* socket) {
        auto found = m_subscribers.find(socket);
        if (found == m_subscribers.end()) {
            return;
        }
        stopMonitor(*found->second.socket);
        // The subscription socket itself stays in the poll set for the caller to remove.
        m_main.remove(found->second.polled[1]);
        m_main.closeLater(found->second.connection.monitor);
        m_subscribers.erase(found);
    }

    // A PAIR that reads the events of `network` that tell how its connection fares.
    SocketPtr watch(zmq::socket_t& network) {
        const std::string address = m_prefix + "-monitor-" + std::to_string(m_monitorCount++);
        retryOnEintr([&] {
            if (zmq_socket_monitor(network.handle(), address.c_str(),
                                   ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED) != 0) {
                throw zmq::error_t();
            }
        });
        auto monitor = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pair);
        try {
            monitor->set(zmq::sockopt::linger, 0);
            // No bound on the events waiting to be read: the I/O thread that reports them
            // waits for room, and with it every connection of the runtime.
            monitor->set(zmq::sockopt::rcvhwm, 0);
            retryOnEintr([&] { monitor->connect(address); });
        } catch (...) {
            stopMonitor(network);
            monitor->close();
            throw;
        }
        return monitor;
    }

    // Reads the events waiting on the connection's monitor; `changed` (when given) is told of
    // every change between connected and not.
    void readMonitor(Connection& connection, const std::function<void(bool)>& changed) {
        std::vector<zmq::message_t> parts;
        while (receiveMessage(*connection.monitor, parts)) {
            if (parts.empty() || parts[0].size() < 2) {
                continue;
            }
            uint16_t event = 0;
            std::memcpy(&event, parts[0].data(), sizeof event);
            if (event == ZMQ_EVENT_CONNECTED) {
                connection.lostAt.reset();
                if (!connection.connected) {
                    connection.connected = true;
                    if (changed) {
                        changed(true);
                    }
                }
            } else if (event == ZMQ_EVENT_DISCONNECTED) {
                connection.lostAt = std::chrono::steady_clock::now();
                recheckAt(*connection.lostAt + ABANDON_GRACE);
                if (connection.connected) {
                    connection.connected = false;
                    if (changed) {
                        changed(false);
                    }
                }
            } else if (event == ZMQ_EVENT_CONNECT_RETRIED) {
                connection.lostAt.reset();
            }
        }
    }

    void recheckAt(std::chrono::steady_clock::time_point when) {
        if (!m_recheck || when < *m_recheck) {
            m_recheck = when;
        }
    }

    // Connects anew the endpoints that ZeroMQ gave up; `lock` guards the socket while it does.
    void reconnectAbandoned(Connection& connection, zmq::socket_t& socket, std::recursive_mutex* lock,
                            std::chrono::steady_clock::time_point now) {
        if (!connection.lostAt) {
            return;
        }
        if (now < *connection.lostAt + ABANDON_GRACE) {
            recheckAt(*connection.lostAt + ABANDON_GRACE);
            return;
        }
        connection.lostAt.reset();
        m_reconnectLog.log(logger(), log4cplus::WARN_LOG_LEVEL, connection.endpoint, "connection given up", [&] {
            return "ZeroMQ gave up the connection to " + connection.endpoint +
                   " (the peer broke the protocol or sent a frame over zpb.maxMessageSize): connecting again";
        });
        std::optional<std::lock_guard<std::recursive_mutex>> guard;
        if (lock != nullptr) {
            guard.emplace(*lock);
        }
        try {
            retryOnEintr([&] { socket.disconnect(connection.endpoint); });
        } catch (const zmq::error_t&) {
            // Already forgotten: connecting is all there is to do.
        }
        try {
            retryOnEintr([&] { socket.connect(connection.endpoint); });
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger(), "Cannot connect " << connection.endpoint << " again: code:" << e.num()
                                                         << " msg:" << e.what());
        }
    }

    void reconnectAbandoned() {
        m_recheck.reset();
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::string> identities;
        for (const auto& [identity, client] : m_clients) {
            if (client.connection.lostAt) {
                identities.push_back(identity);
            }
        }
        for (const auto& identity : identities) {
            // Events that came meanwhile (ZeroMQ's retry among them) are taken in first; their
            // handler may remove the client.
            onMonitor(identity);
            auto client = m_clients.find(identity);
            if (client == m_clients.end() || client->second.link->closed) {
                continue;
            }
            reconnectAbandoned(client->second.connection, *client->second.network, &client->second.link->mutex, now);
        }
        for (auto& [key, subscriber] : m_subscribers) {
            readMonitor(subscriber.connection, nullptr);
            reconnectAbandoned(subscriber.connection, *subscriber.socket, nullptr, now);
        }
    }

    // A monitored socket reports from the I/O thread with a send that waits until the event
    // is taken, and it goes on reporting while it is being closed: without its reader the
    // I/O thread, and with it every connection of the runtime, would wait for ever. The
    // reports stop here, before either socket is closed. Caller keeps other threads off
    // the socket (its link is closed).
    static void stopMonitor(zmq::socket_t& network) {
        if (zmq_socket_monitor(network.handle(), nullptr, 0) != 0) {
            LOG4CPLUS_ERROR(logger(), "Cannot stop monitoring a client socket: code:" << zmq_errno()
                                                                                       << " msg:" << zmq_strerror(zmq_errno()));
        }
    }

    // Any use of the socket runs its pending commands, among them the one announcing a reply:
    // its descriptor is then quiet although a reply waits, and the poller must be told. A poller
    // at work looks at the socket again in its next round; only a sleeping one is woken, and
    // only when a reply waits. Caller holds the link's mutex.
    void recheckAfterSend(ClientLink& link) {
        link.recheck.store(true);
        if (m_main.sleeping() &&
            (retryOnEintr([&] { return link.network->get(zmq::sockopt::events); }) & ZMQ_POLLIN) != 0) {
            m_main.wake();
        }
    }

    void closeLink(const std::string& identity, const ClientLinkPtr& link) {
        if (!link) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_linksMutex);
            if (auto found = m_links.find(identity); found != m_links.end() && found->second == link) {
                m_links.erase(found);
            }
        }
        std::lock_guard<std::recursive_mutex> lock(link->mutex);
        std::lock_guard<std::mutex> outboxLock(link->outboxMutex);
        link->closed = true;
        link->outbox.clear();
    }

    // False when it stopped with messages left.
    bool onHubReadable() {
        std::vector<zmq::message_t> parts;
        for (int n = 0; n < MAX_FORWARDS; ++n) {
            if (!receiveMessage(*m_hub, parts)) {
                return true;
            }
            if (parts.size() < 2) {
                continue;
            }
            const std::string identity = parts[0].to_string();
            if (auto publisher = m_publishers.find(identity); publisher != m_publishers.end()) {
                auto pub = m_pubs.find(publisher->second.endpoint);
                if (pub != m_pubs.end()) {
                    forward(*pub->second.socket, parts, 1);
                    if (++pub->second.sentSinceRefresh >= PUB_REFRESH) {
                        pub->second.sentSinceRefresh = 0;
                        retryOnEintr([&] { return pub->second.socket->get(zmq::sockopt::events); });
                    }
                }
            } else if (auto client = m_clients.find(identity); client != m_clients.end()) {
                // A heartbeat (topic frame and empty header) only tells the runtime the client lives.
                if (parts.size() == 3 && parts[2].size() == 0) {
                    continue;
                }
                ClientLink& link = *client->second.link;
                std::lock_guard<std::recursive_mutex> lock(link.mutex);
                if (!link.closed) {
                    forward(*link.network, parts, 1);
                    recheckAfterSend(link);
                }
            }
        }
        return false;
    }

    void onMonitor(const std::string& identity) {
        auto client = m_clients.find(identity);
        if (client == m_clients.end()) {
            return;
        }
        ClientEntry& entry = client->second;
        const std::weak_ptr<EventsHandler> handler = entry.handler;
        const SocketPtr network = entry.network;
        std::vector<ZpbKivEvent> events;
        readMonitor(entry.connection, [&](bool connected) { events.push_back(connected ? CONNECTED : DISCONNECTED); });
        // Delivered once the entry is no longer in use: a handler may unregister the client.
        for (const auto event : events) {
            deliver(handler, network, event);
        }
    }

    void heartbeat() {
        std::vector<std::string> identities;
        for (const auto& [identity, client] : m_clients) {
            identities.push_back(identity);
        }
        for (const auto& identity : identities) {
            auto client = m_clients.find(identity);
            if (client == m_clients.end()) {
                continue;
            }
            if (client->second.handler.expired()) {
                removeClient(identity);
                continue;
            }
            // Requests that a full socket held back go out at the latest now.
            if (sendHandedOver(*client->second.link)) {
                for (const auto& polled : client->second.polled) {
                    polled->unannounced = true;
                }
            }
            deliver(client->second.handler, client->second.network, HEARTBEAT_REQUEST);
        }
    }

    // Sends the requests handed over, in their order, before the replies are read; what the
    // socket cannot take now waits for its next look. True when something was sent.
    static bool sendHandedOver(ClientLink& link) {
        link.outgoing.store(false);
        std::lock_guard<std::recursive_mutex> lock(link.mutex);
        std::deque<OutgoingRequest> requests;
        {
            std::lock_guard<std::mutex> outboxLock(link.outboxMutex);
            if (link.closed.load() || link.outbox.empty()) {
                return false;
            }
            requests.swap(link.outbox);
        }
        bool sent = false;
        try {
            while (!requests.empty()) {
                OutgoingRequest& request = requests.front();
                if (!sendRequestFrames(*link.network, request.topicFrame, request.header, request.payload)) {
                    break;
                }
                requests.pop_front();
                sent = true;
            }
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger(), "Sending a request failed: code:" << e.num() << " msg:" << e.what());
            requests.pop_front();
        }
        if (!requests.empty()) {
            std::lock_guard<std::mutex> outboxLock(link.outboxMutex);
            while (!requests.empty()) {
                link.outbox.push_front(std::move(requests.back()));
                requests.pop_back();
            }
        }
        return sent;
    }

    void dispatch(PollThread& thread, const PolledPtr& polled) {
        polled->unannounced = false;
        if (polled->removed) {
            return;
        }
        if (polled->onReadable) {
            bool drained = true;
            guarded([&] { drained = polled->onReadable(); }, "Runtime socket");
            polled->unannounced = !drained;
            return;
        }
        for (int n = 0; n < MAX_DELIVERIES && !polled->removed; ++n) {
            if (polled->handler.expired()) {
                // The entity went away without unregistering.
                if (!polled->clientIdentity.empty()) {
                    removeClient(polled->clientIdentity);
                } else {
                    if (&thread == &m_main) {
                        removeSubscriber(polled->socket.get());
                    }
                    thread.remove(polled);
                    thread.closeLater(polled->socket);
                }
                return;
            }
            // Requests handed over go out before replies are read (the reads take in whatever
            // news these sends took in): all at the first read, which also retries what a full
            // socket held back, then those handed over while replies were read.
            if (polled->link && (n == 0 || polled->link->outgoing.load())) {
                sendHandedOver(*polled->link);
            }
            if (!deliverReadable(*polled)) {
                return;
            }
            // A socket with more input than one round reads keeps the thread for up to
            // MAX_DELIVERIES reads; what was posted meanwhile (a registration waiting for its
            // socket among it) is run between two of them, not after every socket's turn.
            if (thread.posted()) {
                thread.runCommands();
            }
        }
        // What is left for the next round must be looked at then: the descriptor has been
        // quietened by the reads and would wait for the next message to come.
        polled->unannounced = !polled->removed;
    }

    void loop() {
        m_main.id = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), "kiv-zpb-poll");
        auto nextHeartbeat = std::chrono::steady_clock::now() + HEARTBEAT_PERIOD;
        std::vector<PolledPtr> ready;
        while (m_main.runCommands()) {
            const auto now = std::chrono::steady_clock::now();
            const auto wakeAt = m_recheck ? std::min(nextHeartbeat, *m_recheck) : nextHeartbeat;
            const auto timeout = std::max<std::chrono::milliseconds>(
                std::chrono::milliseconds(0),
                std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now));
            m_main.poll(timeout, ready);
            for (const auto& polled : ready) {
                dispatch(m_main, polled);
            }
            if (m_recheck && std::chrono::steady_clock::now() >= *m_recheck) {
                reconnectAbandoned();
            }
            if (std::chrono::steady_clock::now() >= nextHeartbeat) {
                nextHeartbeat = std::chrono::steady_clock::now() + HEARTBEAT_PERIOD;
                heartbeat();
            }
        }
        cleanup();
    }

    // The servers' sockets, on a thread of their own so that serving requests and reading
    // replies go on side by side.
    void serve() {
        m_serving.id = std::this_thread::get_id();
        pthread_setname_np(pthread_self(), "kiv-zpb-serve");
        std::vector<PolledPtr> ready;
        while (m_serving.runCommands()) {
            m_serving.poll(std::chrono::milliseconds(-1), ready);
            for (const auto& polled : ready) {
                dispatch(m_serving, polled);
            }
        }
        m_serving.closeAll();
        for (auto& [endpoint, socket] : m_servers) {
            socket->close();
        }
        m_servers.clear();
        {
            std::lock_guard<std::mutex> lock(m_servingEndMutex);
            m_servingEnded = true;
        }
        m_servingEnd.notify_all();
    }

    void cleanup() {
        for (auto& [identity, client] : m_clients) {
            closeLink(identity, client.link);
            stopMonitor(*client.network);
        }
        for (auto& [key, subscriber] : m_subscribers) {
            stopMonitor(*subscriber.socket);
        }
        m_main.closeAll();
        for (auto& [endpoint, pub] : m_pubs) {
            pub.socket->close();
        }
        for (auto& [identity, client] : m_clients) {
            for (const auto& socket : {client.network, client.connection.monitor}) {
                socket->close();
            }
        }
        for (auto& [key, subscriber] : m_subscribers) {
            subscriber.connection.monitor->close();
        }
        m_subscribers.clear();
        m_hub->close();
        m_pubs.clear();
        m_publishers.clear();
        m_clients.clear();
        {
            // The context ends only once every socket is closed, the servers' too.
            std::unique_lock<std::mutex> lock(m_servingEndMutex);
            m_servingEnd.wait(lock, [this] { return m_servingEnded; });
        }
        m_context.close();
    }

    zmq::context_t m_context;
    std::string m_prefix;
    SocketPtr m_hub;
    // The hub, publishers, subscribers and clients; heartbeats.
    PollThread m_main;
    // The servers.
    PollThread m_serving;
    std::mutex m_servingEndMutex;
    std::condition_variable m_servingEnd;
    bool m_servingEnded = false;
    std::atomic<unsigned> m_dealers{0};
    unsigned m_monitorCount = 0;
    std::mutex m_linksMutex;
    std::map<std::string, ClientLinkPtr> m_links;

    // Owned by the main thread.
    std::map<std::string, PubEndpoint> m_pubs;
    std::map<std::string, PublisherEntry> m_publishers;
    std::map<std::string, ClientEntry> m_clients;
    std::map<zmq::socket_t*, SubscriberEntry> m_subscribers;
    // When the next connection lost without ZeroMQ retrying it is to be looked at.
    std::optional<std::chrono::steady_clock::time_point> m_recheck;
    LogThrottle m_reconnectLog;
    // Owned by the serving thread.
    std::map<std::string, SocketPtr> m_servers;
};

class ZpbKivRuntime final : public ZpbKiv {
public:
    ZpbKivRuntime() : m_forks((holdNetworkSupport(), watchForks(), forksSeen.load())), m_core(std::make_shared<Core>()) {
        m_core->start();
    }

    ~ZpbKivRuntime() override {
        if (forksSeen.load() != m_forks) {
            // The parent's runtime, in a forked child: kept as it is for the rest of the process.
            new std::shared_ptr<Core>(std::move(m_core));
            return;
        }
        m_core->shutdown();
    }

    std::unique_ptr<zmq::socket_t> createDealer() override { return m_core->createDealer(); }

    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           std::weak_ptr<EventsHandler>& handler, const Properties& properties) override {
        const int64_t bound = maxMessageSize(properties);
        onPoller([endpoint, identity, handler, bound](Core& core) {
            core.registerPublisher(endpoint, identity, handler, bound);
        });
    }
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler) override {
        onPoller([endpoint, identity, handler](Core& core) { core.unregisterPublisher(endpoint, identity, handler); });
    }
    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            std::weak_ptr<EventsHandler>& handler) override {
        registerSubscriber(uri, topicIdFrame, handler, Properties{});
    }
    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            std::weak_ptr<EventsHandler>& handler, const Properties& properties) override {
        const int64_t bound = maxMessageSize(properties);
        onPoller([uri, topicIdFrame, handler, bound](Core& core) {
            core.registerSubscriber(uri, topicIdFrame, handler, bound);
        });
    }
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket, std::weak_ptr<EventsHandler>& handler) override {
        onPoller([socket, handler](Core& core) { core.unregisterSubscriber(socket, handler); });
    }
    void registerClient(const std::string& identity, const std::string& uri, std::weak_ptr<EventsHandler>& handler,
                        const Properties& properties) override {
        const int64_t bound = maxMessageSize(properties);
        onPoller([identity, uri, handler, bound](Core& core) { core.registerClient(identity, uri, handler, bound); });
    }
    void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler>& handler,
                          std::shared_ptr<zmq::socket_t>& socket) override {
        onPoller([identity, handler, socket](Core& core) { core.unregisterClient(identity, handler, socket); });
    }
    void registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) override {
        registerServer(endpoint, handler, Properties{});
    }
    void registerServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler,
                        const Properties& properties) override {
        const int64_t bound = maxMessageSize(properties);
        onServing([endpoint, handler, bound](Core& core) { core.registerServer(endpoint, handler, bound); });
    }
    void unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) override {
        onServing([endpoint, handler](Core& core) { core.unregisterServer(endpoint, handler); });
    }
    RequestSend sendRequest(const std::string& identity, const std::string& topicFrame, const std::string& header,
                            zmq::message_t& payload, bool othersAwaited) override {
        return m_core->sendRequest(identity, topicFrame, header, payload, othersAwaited);
    }
    void post(std::function<void()> task) override { m_core->post(std::move(task)); }
    bool onPollerThread() const override { return m_core->onPollerThread(); }
    void postServing(std::function<void()> task) override { m_core->postServing(std::move(task)); }
    bool onServingThread() const override { return m_core->onServingThread(); }

private:
    template <typename Command>
    void onPoller(Command command) {
        std::weak_ptr<Core> core = m_core;
        m_core->post([core, command]() mutable {
            if (auto live = core.lock()) {
                command(*live);
            }
        });
    }
    template <typename Command>
    void onServing(Command command) {
        std::weak_ptr<Core> core = m_core;
        m_core->postServing([core, command]() mutable {
            if (auto live = core.lock()) {
                command(*live);
            }
        });
    }

    const unsigned m_forks;
    std::shared_ptr<Core> m_core;
};

} // namespace

std::shared_ptr<ZpbKiv> ZpbKiv::create() {
    return std::make_shared<ZpbKivRuntime>();
}

} // namespace dov::kiv::zpb::detail

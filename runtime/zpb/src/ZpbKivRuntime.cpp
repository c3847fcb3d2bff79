#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <network/uri.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

using SocketPtr = std::shared_ptr<zmq::socket_t>;

// The network socket of a client, shared by the poller thread, which reads the replies and
// forwards what comes through the hub, and the callers, which send their requests on it
// directly. Every use of the socket holds the mutex; the poller polls its descriptor only.
struct ClientLink {
    std::recursive_mutex mutex;
    SocketPtr network;
    int descriptor = -1;
    bool closed = false;
    // Set by a caller whose send took in a reply: the descriptor will not tell the poller.
    std::atomic<bool> recheck{false};
};
using ClientLinkPtr = std::shared_ptr<ClientLink>;

// A socket in the poll set: either delivered to an entity's handler or read by the runtime.
struct Polled {
    SocketPtr socket;
    std::weak_ptr<EventsHandler> handler;
    std::function<void()> onReadable;
    std::string clientIdentity;
    ClientLinkPtr link;
    bool removed = false;
};
using PolledPtr = std::shared_ptr<Polled>;

struct PubEndpoint {
    SocketPtr socket;
    int users = 0;
};

struct PublisherEntry {
    std::string endpoint;
    std::weak_ptr<EventsHandler> handler;
};

struct ClientEntry {
    std::weak_ptr<EventsHandler> handler;
    SocketPtr network;
    SocketPtr monitor;
    ClientLinkPtr link;
    std::vector<PolledPtr> polled;
    bool connected = false;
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

class Core : public std::enable_shared_from_this<Core> {
public:
    Core() : m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (m_wakeFd < 0) {
            throw KivException("Cannot create the zpb runtime's wake-up descriptor");
        }
        static std::atomic<unsigned> instances{0};
        m_prefix = "inproc://kiv-zpb-" + std::to_string(::getpid()) + "-" + std::to_string(instances++);
        m_hub = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::router);
        m_hub->set(zmq::sockopt::linger, 0);
        retryOnEintr([&] { m_hub->bind(m_prefix + "-hub"); });
    }

    ~Core() { ::close(m_wakeFd); }

    void start() {
        m_thread = std::thread([self = shared_from_this()] { self->loop(); });
    }

    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(m_commandsMutex);
            m_stopping = true;
        }
        wake();
        if (!m_thread.joinable()) {
            return;
        }
        if (onPollerThread()) {
            // The last owner let go from inside a handler: the loop ends when the handler
            // returns, and the thread cleans up after itself.
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }

    bool onPollerThread() const { return m_pollerId.load() == std::this_thread::get_id(); }

    void post(std::function<void()> task) {
        if (onPollerThread()) {
            guarded(task, "Runtime task");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_commandsMutex);
            m_commands.push_back(std::move(task));
        }
        wake();
    }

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
            closePending();
            auto socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pub);
            socket->set(zmq::sockopt::linger, 200);
            // Subscribers send their subscriptions, which a hostile peer can make any size.
            socket->set(zmq::sockopt::maxmsgsize, maxMessageSize);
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
        onHubReadable();
        if (auto found = m_publishers.find(identity); found != m_publishers.end() && found->second.endpoint == endpoint) {
            m_publishers.erase(found);
            releasePub(endpoint);
        }
        deliver(handler, nullptr, UNREGISTERED);
    }

    void registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                            const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
        SocketPtr socket;
        try {
            const std::string endpoint = "tcp://" + network::uri(uri).authority();
            socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::sub);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::maxmsgsize, maxMessageSize);
            retryOnEintr([&] { socket->connect(endpoint); });
            retryOnEintr([&] { socket->set(zmq::sockopt::subscribe, topicIdFrame); });
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Cannot subscribe to " << uri << ": " << e.what());
            if (socket) {
                socket->close();
            }
            return;
        }
        auto polled = std::make_shared<Polled>();
        polled->socket = socket;
        polled->handler = handler;
        addPolled(polled);
        deliver(handler, socket, REGISTERED);
    }

    void unregisterSocket(const SocketPtr& socket, const std::weak_ptr<EventsHandler>& handler) {
        if (socket) {
            if (auto found = findPolled(socket.get())) {
                removePolled(found);
                closeLater(socket);
            }
        }
        SocketPtr given = socket;
        deliver(handler, given, UNREGISTERED);
    }

    void registerClient(const std::string& identity, const std::string& uri, const std::weak_ptr<EventsHandler>& handler,
                        int64_t maxMessageSize) {
        const unsigned id = m_linkCount++;
        ClientEntry client;
        client.handler = handler;
        try {
            const std::string endpoint = "tcp://" + network::uri(uri).authority();
            client.network = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::dealer);
            client.network->set(zmq::sockopt::linger, 0);
            client.network->set(zmq::sockopt::heartbeat_ivl, 1000);
            client.network->set(zmq::sockopt::heartbeat_timeout, 3000);
            client.network->set(zmq::sockopt::maxmsgsize, maxMessageSize);
            const std::string monitorAddress = m_prefix + "-monitor-" + std::to_string(id);
            retryOnEintr([&] {
                if (zmq_socket_monitor(client.network->handle(), monitorAddress.c_str(),
                                       ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0) {
                    throw zmq::error_t();
                }
            });
            client.monitor = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pair);
            client.monitor->set(zmq::sockopt::linger, 0);
            // No bound on the events waiting to be read: the I/O thread that reports them
            // waits for room, and with it every connection of the runtime.
            client.monitor->set(zmq::sockopt::rcvhwm, 0);
            retryOnEintr([&] { client.monitor->connect(monitorAddress); });
            retryOnEintr([&] { client.network->connect(endpoint); });
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Cannot set up client " << identity << " for " << uri << ": " << e.what());
            if (client.network) {
                stopMonitor(*client.network);
            }
            for (const auto& socket : {client.network, client.monitor}) {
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
        network->handler = handler;
        network->clientIdentity = identity;
        network->link = client.link;
        auto monitor = std::make_shared<Polled>();
        monitor->socket = client.monitor;
        monitor->onReadable = [this, identity] { onMonitor(identity); };
        client.polled = {network, monitor};
        for (const auto& polled : client.polled) {
            addPolled(polled);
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
                                    const std::string& header, zmq::message_t& payload) {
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
        std::lock_guard<std::recursive_mutex> lock(link->mutex);
        if (link->closed) {
            return ZpbKiv::RequestSend::UNAVAILABLE;
        }
        zmq::socket_t& socket = *link->network;
        const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
        try {
            if (!retryOnEintr([&] { return socket.send(zmq::buffer(topicFrame), more); })) {
                return ZpbKiv::RequestSend::REFUSED;
            }
            // Once the first frame is queued the rest of the message goes out with it.
            retryOnEintr([&] { return socket.send(zmq::buffer(header), more); });
            retryOnEintr([&] { return socket.send(payload, zmq::send_flags::dontwait); });
            recheckAfterSend(*link);
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger(), "Sending a request of client " << identity << " failed: code:" << e.num()
                                                                      << " msg:" << e.what());
            return ZpbKiv::RequestSend::REFUSED;
        }
        return ZpbKiv::RequestSend::SENT;
    }

    void unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler, SocketPtr socket) {
        removeClient(identity);
        deliver(handler, socket, UNREGISTERED);
    }

    void registerServer(const std::string& endpoint, const std::weak_ptr<EventsHandler>& handler,
                        int64_t maxMessageSize) {
        closePending();
        auto socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::router);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::maxmsgsize, maxMessageSize);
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
            unregisterSocket(previous->second, {});
        }
        m_servers[endpoint] = socket;
        auto polled = std::make_shared<Polled>();
        polled->socket = socket;
        polled->handler = handler;
        addPolled(polled);
        deliver(handler, socket, REGISTERED);
    }

    void unregisterServer(const std::string& endpoint, const std::weak_ptr<EventsHandler>& handler) {
        SocketPtr socket;
        if (auto found = m_servers.find(endpoint); found != m_servers.end()) {
            socket = found->second;
            m_servers.erase(found);
        }
        unregisterSocket(socket, handler);
    }

private:
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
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

    // Calls the handler if it still exists; what it throws is logged.
    static void deliver(const std::weak_ptr<EventsHandler>& handler, SocketPtr socket, ZpbKivEvent event) {
        auto live = handler.lock();
        if (!live) {
            return;
        }
        try {
            live->events(socket, event);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "Handler of " << eventName(event) << " threw: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), "Handler of " << eventName(event) << " threw an unknown exception");
        }
    }

    void addPolled(const PolledPtr& polled) {
        m_polled.push_back(polled);
    }

    PolledPtr findPolled(const zmq::socket_t* socket) const {
        for (const auto& polled : m_polled) {
            if (polled->socket.get() == socket) {
                return polled;
            }
        }
        return {};
    }

    void removePolled(const PolledPtr& polled) {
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

    void releasePub(const std::string& endpoint) {
        auto found = m_pubs.find(endpoint);
        if (found != m_pubs.end() && --found->second.users <= 0) {
            closeLater(found->second.socket);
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
            removePolled(polled);
        }
        for (const auto& socket : {found->second.network, found->second.monitor}) {
            closeLater(socket);
        }
        m_clients.erase(found);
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
    // its descriptor is then quiet although a reply waits, and the poller must be told.
    // Caller holds the link's mutex.
    void recheckAfterSend(ClientLink& link) {
        if ((retryOnEintr([&] { return link.network->get(zmq::sockopt::events); }) & ZMQ_POLLIN) != 0) {
            link.recheck = true;
            wake();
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
        link->closed = true;
    }

    void onHubReadable() {
        std::vector<zmq::message_t> parts;
        for (int n = 0; n < MAX_FORWARDS && receiveMessage(*m_hub, parts); ++n) {
            if (parts.size() < 2) {
                continue;
            }
            const std::string identity = parts[0].to_string();
            if (auto publisher = m_publishers.find(identity); publisher != m_publishers.end()) {
                auto pub = m_pubs.find(publisher->second.endpoint);
                if (pub != m_pubs.end()) {
                    forward(*pub->second.socket, parts, 1);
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
    }

    void onMonitor(const std::string& identity) {
        std::vector<zmq::message_t> parts;
        while (true) {
            auto client = m_clients.find(identity);
            if (client == m_clients.end() || !receiveMessage(*client->second.monitor, parts)) {
                return;
            }
            if (parts.empty() || parts[0].size() < 2) {
                continue;
            }
            uint16_t event = 0;
            std::memcpy(&event, parts[0].data(), sizeof event);
            ClientEntry& entry = client->second;
            if (event == ZMQ_EVENT_CONNECTED && !entry.connected) {
                entry.connected = true;
                deliver(entry.handler, entry.network, CONNECTED);
            } else if (event == ZMQ_EVENT_DISCONNECTED && entry.connected) {
                entry.connected = false;
                deliver(entry.handler, entry.network, DISCONNECTED);
            }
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
            deliver(client->second.handler, client->second.network, HEARTBEAT_REQUEST);
        }
    }

    void dispatch(const PolledPtr& polled) {
        if (polled->removed) {
            return;
        }
        std::optional<std::lock_guard<std::recursive_mutex>> linkLock;
        if (polled->link) {
            linkLock.emplace(polled->link->mutex);
            if (polled->link->closed) {
                return;
            }
        }
        if (polled->onReadable) {
            guarded(polled->onReadable, "Runtime socket");
            return;
        }
        for (int n = 0; n < MAX_DELIVERIES && !polled->removed; ++n) {
            if ((retryOnEintr([&] { return polled->socket->get(zmq::sockopt::events); }) & ZMQ_POLLIN) == 0) {
                return;
            }
            if (polled->handler.expired()) {
                // The entity went away without unregistering.
                if (!polled->clientIdentity.empty()) {
                    removeClient(polled->clientIdentity);
                } else {
                    removePolled(polled);
                    closeLater(polled->socket);
                }
                return;
            }
            deliver(polled->handler, polled->socket, POLLER_READABLE);
        }
        // A client's descriptor has been quietened by the reads: what is left for the next
        // round must be announced, or it would wait for the next message to come.
        if (polled->link && !polled->removed) {
            recheckAfterSend(*polled->link);
        }
    }

    bool runCommands() {
        std::deque<std::function<void()>> commands;
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(m_commandsMutex);
            commands.swap(m_commands);
            stopping = m_stopping;
        }
        for (auto& command : commands) {
            guarded(command, "Runtime command");
        }
        return !stopping;
    }

    void loop() {
        m_pollerId = std::this_thread::get_id();
        auto nextHeartbeat = std::chrono::steady_clock::now() + HEARTBEAT_PERIOD;
        std::vector<zmq::pollitem_t> items;
        std::vector<PolledPtr> snapshot;
        while (runCommands()) {
            closePending();
            snapshot.assign(m_polled.begin(), m_polled.end());
            items.clear();
            items.push_back(zmq::pollitem_t{nullptr, m_wakeFd, ZMQ_POLLIN, 0});
            items.push_back(zmq::pollitem_t{m_hub->handle(), 0, ZMQ_POLLIN, 0});
            for (const auto& polled : snapshot) {
                if (polled->link) {
                    items.push_back(zmq::pollitem_t{nullptr, polled->link->descriptor, ZMQ_POLLIN, 0});
                } else {
                    items.push_back(zmq::pollitem_t{polled->socket->handle(), 0, ZMQ_POLLIN, 0});
                }
            }
            const auto now = std::chrono::steady_clock::now();
            const auto timeout = std::max<long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(nextHeartbeat - now).count());
            try {
                zmq::poll(items.data(), items.size(), std::chrono::milliseconds(timeout));
            } catch (const zmq::error_t& e) {
                if (e.num() != EINTR) {
                    LOG4CPLUS_ERROR(logger(), "Poll failed: code:" << e.num() << " msg:" << e.what());
                }
                continue;
            }
            if (items[0].revents & ZMQ_POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(m_wakeFd, &count, sizeof count);
            }
            if (items[1].revents & ZMQ_POLLIN) {
                guarded([this] { onHubReadable(); }, "Forwarding");
            }
            for (std::size_t i = 0; i < snapshot.size(); ++i) {
                const bool recheck = snapshot[i]->link && snapshot[i]->link->recheck.exchange(false);
                if ((items[i + 2].revents & ZMQ_POLLIN) || recheck) {
                    dispatch(snapshot[i]);
                }
            }
            if (std::chrono::steady_clock::now() >= nextHeartbeat) {
                nextHeartbeat = std::chrono::steady_clock::now() + HEARTBEAT_PERIOD;
                heartbeat();
            }
        }
        cleanup();
    }

    void cleanup() {
        for (auto& [identity, client] : m_clients) {
            closeLink(identity, client.link);
            stopMonitor(*client.network);
        }
        snapshotClose(m_polled);
        for (auto& [endpoint, pub] : m_pubs) {
            pub.socket->close();
        }
        for (auto& [identity, client] : m_clients) {
            for (const auto& socket : {client.network, client.monitor}) {
                socket->close();
            }
        }
        for (auto& [endpoint, socket] : m_servers) {
            socket->close();
        }
        closePending();
        m_hub->close();
        m_polled.clear();
        m_pubs.clear();
        m_publishers.clear();
        m_clients.clear();
        m_servers.clear();
        m_context.close();
    }

    static void snapshotClose(const std::vector<PolledPtr>& polled) {
        for (const auto& entry : polled) {
            entry->removed = true;
            entry->socket->close();
        }
    }

    zmq::context_t m_context;
    const int m_wakeFd;
    std::string m_prefix;
    SocketPtr m_hub;
    std::thread m_thread;
    std::atomic<std::thread::id> m_pollerId{};
    std::atomic<unsigned> m_dealers{0};
    unsigned m_linkCount = 0;
    std::mutex m_linksMutex;
    std::map<std::string, ClientLinkPtr> m_links;

    std::mutex m_commandsMutex;
    std::deque<std::function<void()>> m_commands;
    bool m_stopping = false;

    // Owned by the poller thread.
    std::vector<PolledPtr> m_polled;
    std::vector<SocketPtr> m_toClose;
    std::map<std::string, PubEndpoint> m_pubs;
    std::map<std::string, PublisherEntry> m_publishers;
    std::map<std::string, ClientEntry> m_clients;
    std::map<std::string, SocketPtr> m_servers;
};

class ZpbKivRuntime final : public ZpbKiv {
public:
    ZpbKivRuntime() : m_core(std::make_shared<Core>()) { m_core->start(); }
    ~ZpbKivRuntime() override { m_core->shutdown(); }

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
        onPoller([socket, handler](Core& core) { core.unregisterSocket(socket, handler); });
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
        onPoller([endpoint, handler, bound](Core& core) { core.registerServer(endpoint, handler, bound); });
    }
    void unregisterServer(const std::string& endpoint, std::weak_ptr<EventsHandler>& handler) override {
        onPoller([endpoint, handler](Core& core) { core.unregisterServer(endpoint, handler); });
    }
    RequestSend sendRequest(const std::string& identity, const std::string& topicFrame, const std::string& header,
                            zmq::message_t& payload) override {
        return m_core->sendRequest(identity, topicFrame, header, payload);
    }
    void post(std::function<void()> task) override { m_core->post(std::move(task)); }
    bool onPollerThread() const override { return m_core->onPollerThread(); }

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

    std::shared_ptr<Core> m_core;
};

} // namespace

std::shared_ptr<ZpbKiv> ZpbKiv::create() {
    return std::make_shared<ZpbKivRuntime>();
}

} // namespace dov::kiv::zpb::detail

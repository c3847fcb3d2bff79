#include "Core.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <network/uri.hpp>

#include <log4cplus/loggingmacros.h>

namespace dov::kiv::zpb::detail::runtime {

void Core::registerClient(const std::string& identity, const std::string& uri,
                          const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
    ClientEntry client;
    client.handler = handler;
    try {
        client.connection.endpoint = "tcp://" + network::uri(uri).authority();
        client.network = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::dealer);
        client.network->set(zmq::sockopt::linger, 0);
        client.network->set(zmq::sockopt::heartbeat_ivl, 1000);
        client.network->set(zmq::sockopt::heartbeat_timeout, 3000);
        client.network->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
        client.connection.monitor = m_monitor.watch(*client.network);
        retryOnEintr([&] { client.network->connect(client.connection.endpoint); });
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Cannot set up client " << identity << " for " << uri << ": " << e.what());
        if (client.connection.monitor) {
            SocketMonitor::stop(*client.network);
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

void Core::unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                            SocketPtr socket) {
    removeClient(identity);
    deliver(handler, socket, UNREGISTERED);
}

void Core::removeClient(const std::string& identity) {
    auto found = m_clients.find(identity);
    if (found == m_clients.end()) {
        return;
    }
    closeLink(identity, found->second.link);
    SocketMonitor::stop(*found->second.network);
    for (const auto& polled : found->second.polled) {
        m_main.remove(polled);
    }
    for (const auto& socket : {found->second.network, found->second.connection.monitor}) {
        m_main.closeLater(socket);
    }
    m_clients.erase(found);
}

void Core::closeLink(const std::string& identity, const ClientLinkPtr& link) {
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

ClientLinkPtr Core::findLink(const std::string& identity) {
    std::lock_guard<std::mutex> lock(m_linksMutex);
    auto found = m_links.find(identity);
    return found != m_links.end() ? found->second : nullptr;
}

ZpbKiv::RequestSend Core::sendRequest(const std::string& identity, const std::string& topicFrame,
                                      const std::string& header, zmq::message_t& payload, bool othersAwaited) {
    const ClientLinkPtr link = findLink(identity);
    if (!link) {
        return ZpbKiv::RequestSend::UNAVAILABLE;
    }
    if (link->retryUnseen.load()) {
        return ZpbKiv::RequestSend::RECONNECTING;
    }
    if (othersAwaited) {
        return handOver(*link, topicFrame, header, payload);
    }
    // The poller holds the link while it reads replies, and a synchronous caller that it has
    // just handed a reply to comes back with its next request before the poller is done:
    // rather than wait for the lock, the request goes to the poller, which is awake and sends
    // what it was handed before it reads on.
    std::unique_lock<std::recursive_mutex> lock(link->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return handOver(*link, topicFrame, header, payload);
    }
    if (link->closed) {
        return ZpbKiv::RequestSend::UNAVAILABLE;
    }
    try {
        if (!sendRequestFrames(*link->network, topicFrame, header, payload)) {
            return link->lost.load() ? ZpbKiv::RequestSend::RECONNECTING : ZpbKiv::RequestSend::REFUSED;
        }
        recheckAfterSend(*link);
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(logger(), "Sending a request of client " << identity << " failed: code:" << e.num()
                                                                 << " msg:" << e.what());
        return ZpbKiv::RequestSend::REFUSED;
    }
    return ZpbKiv::RequestSend::SENT;
}

ZpbKiv::RequestSend Core::handOver(ClientLink& link, const std::string& topicFrame, const std::string& header,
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

void Core::recheckAfterSend(ClientLink& link) {
    link.recheck.store(true);
    if (m_main.sleeping() &&
        (retryOnEintr([&] { return link.network->get(zmq::sockopt::events); }) & ZMQ_POLLIN) != 0) {
        m_main.wake();
    }
}

void Core::onMonitor(const std::string& identity) {
    auto client = m_clients.find(identity);
    if (client == m_clients.end()) {
        return;
    }
    ClientEntry& entry = client->second;
    const std::weak_ptr<EventsHandler> handler = entry.handler;
    const SocketPtr network = entry.network;
    std::vector<ZpbKivEvent> events;
    m_monitor.read(entry.connection, [&](bool connected) {
        events.push_back(connected ? CONNECTED : DISCONNECTED);
        entry.link->lost.store(!connected);
    });
    // Told before the loss is delivered: a caller that has not seen it yet has its request
    // pending, and the loss fails it.
    entry.link->retryUnseen.store(entry.connection.lostAt.has_value());
    // Delivered once the entry is no longer in use: a handler may unregister the client.
    for (const auto event : events) {
        deliver(handler, network, event);
    }
}

void Core::reconnectAbandoned() {
    m_monitor.startRecheck();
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
        m_monitor.reconnectAbandoned(client->second.connection, *client->second.network, &client->second.link->mutex,
                                     now);
        client->second.link->retryUnseen.store(client->second.connection.lostAt.has_value());
    }
    for (auto& [key, subscriber] : m_subscribers) {
        m_monitor.read(subscriber.connection, nullptr);
        m_monitor.reconnectAbandoned(subscriber.connection, *subscriber.socket, nullptr, now);
    }
}

void Core::heartbeat() {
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

} // namespace dov::kiv::zpb::detail::runtime

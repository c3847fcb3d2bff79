/*
 * Keeps the clients' side of the runtime: it opens a client's network socket, publishes a link
 * through which callers on other threads send, and takes both down again. Registration, removal,
 * monitor events and heartbeats work on the poller thread's maps, while sendRequest may come from
 * any thread and touches only the link. A request goes straight out on the socket when no other
 * reply is awaited and the link's lock is free, else into the link's outbox for the poller. The
 * flags closed, lost and retryUnseen carry the connection's state from the poller to those
 * callers.
 */
#include "Core.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <network/uri.hpp>

#include <log4cplus/loggingmacros.h>

#include <optional>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

// Everything that can fail happens before the client enters a map, so a failed registration leaves
// nothing for other threads to find. An identity already registered is replaced: the old client
// goes only once the new socket is in the poll set.
void Core::registerClient(const std::string& identity, const std::string& uri,
                          const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize, const Answer& answer) {
    const std::string cannot = "Cannot set up a client of " + uri + ": ";
    ClientEntry client;
    client.handler = handler;
    std::string failure;
    SocketBudget::Claim claim;
    try {
        client.connection.endpoint = zpbEndpoint(network::uri(uri));
        claim = m_budget.claim(CONNECTING_DESCRIPTORS, client.connection.endpoint);
        failure = claim.refusal();
        if (failure.empty()) {
            client.network = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::dealer);
            // With no linger, closing the socket drops requests still unsent instead of holding up
            // the context's end.
            client.network->set(zmq::sockopt::linger, 0);
            // Both times are in milliseconds: ZeroMQ pings every second and gives the connection
            // up when nothing arrives within three seconds of a ping.
            client.network->set(zmq::sockopt::heartbeat_ivl, 1000);
            client.network->set(zmq::sockopt::heartbeat_timeout, 3000);
            client.network->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
            keepOnOneIoThread(*client.network, nextIoThread());
            // Watched before connect, so that the first events of the connection are reported too.
            client.connection.monitor = m_monitor.watch(*client.network);
            retryOnEintr([&] { client.network->connect(client.connection.endpoint); });
        }
    } catch (const zmq::error_t& e) {
        failure = m_budget.cause(e);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // How far the setup came shows in what is filled in: a malformed URI or a refused claim
        // leaves no socket and no monitor, a failed connect leaves both. The monitor is stopped
        // while its socket is still open.
        if (!client.connection.monitor.empty()) {
            SocketMonitor::stop(*client.network);
        }
        if (client.network) {
            client.network->close();
        }
        refuse(answer, cannot + failure);
        return;
    }
    // The client's handler reads its replies straight from the network socket, with no
    // inproc hop in between.
    client.link = std::make_shared<ClientLink>();
    client.link->network = client.network;
    client.link->descriptor = client.network->get(zmq::sockopt::fd);
    client.polled = std::make_shared<Polled>();
    client.polled->socket = client.network;
    client.polled->descriptor = client.link->descriptor;
    client.polled->handler = handler;
    client.polled->clientIdentity = identity;
    client.polled->link = client.link;
    if (std::string failure = m_main.add(client.polled); !failure.empty()) {
        SocketMonitor::stop(*client.network);
        client.network->close();
        refuse(answer, cannot + failure);
        return;
    }
    client.connection.budget = m_budget.keep(claim);
    // Connecting to the monitor took in the news of the monitors' reader.
    m_main.lookAgain(m_monitors);
    // The old client must go before the new link is stored, since both use the same key. A caller
    // that looks in between finds no link and gets UNAVAILABLE.
    if (m_clients.count(identity) != 0) {
        removeClient(identity);
    }
    // Kept aside because the entry is moved into the map, and the handler still needs the socket
    // for REGISTERED.
    SocketPtr replySocket = client.network;
    {
        std::lock_guard<std::mutex> lock(m_linksMutex);
        m_links[identity] = client.link;
    }
    m_watched[client.connection.monitor] = Watched{nullptr, identity};
    m_clients.emplace(identity, std::move(client));
    answer({});
    deliver(handler, replySocket, REGISTERED);
}

// An identity that is not registered is no error: removeClient then does nothing, and UNREGISTERED
// is delivered all the same, with the socket the caller passed in.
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
    // First, so that no caller is on the socket or can start using it once its monitor stops. The
    // socket itself is closed later, as this may run inside one of its own handlers.
    closeLink(identity, found->second.link);
    SocketMonitor::stop(*found->second.network);
    m_main.remove(found->second.polled);
    m_main.closeLater(found->second.network);
    m_watched.erase(found->second.connection.monitor);
    forget(found->second.connection);
    m_clients.erase(found);
}

void Core::closeLink(const std::string& identity, const ClientLinkPtr& link) {
    if (!link) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_linksMutex);
        // Compared by link, not by name alone, so that a newer link stored under the same identity
        // would stay.
        if (auto found = m_links.find(identity); found != m_links.end() && found->second == link) {
            m_links.erase(found);
        }
    }
    // Waits for a caller in the middle of a send. With both locks held, a direct send and a
    // handover each either finish before the link closes or see it closed; requests still in the
    // outbox are dropped.
    std::lock_guard<std::recursive_mutex> lock(link->mutex);
    std::lock_guard<std::mutex> outboxLock(link->outboxMutex);
    link->closed = true;
    link->outbox.clear();
}

ClientLinkPtr Core::findLink(const std::string& identity) {
    std::lock_guard<std::mutex> lock(m_linksMutex);
    auto found = m_links.find(identity);
    // The shared pointer keeps the link alive after the map's lock is released, but the client may
    // be removed meanwhile, so users check closed under one of the link's locks.
    return found != m_links.end() ? found->second : nullptr;
}

ZpbKiv::RequestSend Core::sendRequest(const std::string& identity, const std::string& topicFrame,
                                      const std::string& header, zmq::message_t& payload, bool othersAwaited) {
    const ClientLinkPtr link = findLink(identity);
    if (!link) {
        return ZpbKiv::RequestSend::UNAVAILABLE;
    }
    // Answered before anything is queued or sent, so the payload stays with the caller.
    if (link->retryUnseen.load()) {
        return ZpbKiv::RequestSend::RECONNECTING;
    }
    if (othersAwaited) {
        return handOver(link, topicFrame, header, payload);
    }
    // The poller holds the link while it reads replies, and a synchronous caller that it has
    // just handed a reply to comes back with its next request before the poller is done:
    // rather than wait for the lock, the request goes to the poller, which is awake and sends
    // what it was handed before it reads on.
    std::unique_lock<std::recursive_mutex> lock(link->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return handOver(link, topicFrame, header, payload);
    }
    // Checked again under the lock, as the client may have been removed since findLink.
    if (link->closed) {
        return ZpbKiv::RequestSend::UNAVAILABLE;
    }
    try {
        if (!sendRequestFrames(*link->network, topicFrame, header, payload)) {
            // The socket did not take the request: with the connection lost the caller is told
            // that it is reconnecting, otherwise that the request was refused.
            return link->lost.load() ? ZpbKiv::RequestSend::RECONNECTING : ZpbKiv::RequestSend::REFUSED;
        }
        recheckAfterSend(link);
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(logger(), "Sending a request of client " << identity << " failed: code:" << e.num()
                                                                 << " msg:" << e.what());
        return ZpbKiv::RequestSend::REFUSED;
    }
    return ZpbKiv::RequestSend::SENT;
}

// SENT here means queued, not yet on the network. The payload is moved only after both checks, so
// a caller that gets UNAVAILABLE or REFUSED still has it.
ZpbKiv::RequestSend Core::handOver(const ClientLinkPtr& link, const std::string& topicFrame,
                                   const std::string& header, zmq::message_t& payload) {
    {
        std::lock_guard<std::mutex> lock(link->outboxMutex);
        if (link->closed.load()) {
            return ZpbKiv::RequestSend::UNAVAILABLE;
        }
        if (link->outbox.size() >= OUTBOX_LIMIT) {
            return ZpbKiv::RequestSend::REFUSED;
        }
        link->outbox.push_back(OutgoingRequest{topicFrame, header, std::move(payload)});
    }
    // Told before the poller's state is read; the poller does the reverse (see poll()).
    link->outgoing.store(true);
    m_main.noteLink(link);
    if (m_main.sleeping()) {
        m_main.wake();
    }
    return ZpbKiv::RequestSend::SENT;
}

void Core::recheckAfterSend(const ClientLinkPtr& link) {
    link->recheck.store(true);
    m_main.noteLink(link);
    // The socket's events are read only when the poller sleeps, which spares a busy poller's
    // callers that look. The flag and the note come first, so a poller that is awake finds them by
    // itself.
    if (m_main.sleeping() &&
        (retryOnEintr([&] { return link->network->get(zmq::sockopt::events); }) & ZMQ_POLLIN) != 0) {
        m_main.wake();
    }
}

// False means that the bound was reached, not that an event surely waits: with exactly
// MAX_FORWARDS events pending, this call answers false and the next one true at once.
bool Core::readMonitors() {
    std::string monitor;
    uint16_t event = 0;
    for (int n = 0; n < MAX_FORWARDS; ++n) {
        if (!m_monitor.next(monitor, event)) {
            return true;
        }
        // The events of an entity gone meanwhile find no one: names are not used twice.
        const auto watched = m_watched.find(monitor);
        if (watched == m_watched.end()) {
            continue;
        }
        if (watched->second.subscriber != nullptr) {
            // The socket pointer serves as a key only, so a subscriber already gone is simply not
            // found.
            if (auto subscriber = m_subscribers.find(watched->second.subscriber); subscriber != m_subscribers.end()) {
                applyEvent(subscriber->second.connection, event, nullptr);
            }
        } else {
            // A copy: the handler told may unregister the client, and its watch with it.
            const std::string identity = watched->second.client;
            onClientEvent(identity, event);
        }
    }
    return false;
}

void Core::onClientEvent(const std::string& identity, uint16_t event) {
    auto client = m_clients.find(identity);
    if (client == m_clients.end()) {
        return;
    }
    ClientEntry& entry = client->second;
    std::optional<ZpbKivEvent> change;
    applyEvent(entry.connection, event, [&](bool connected) {
        change = connected ? CONNECTED : DISCONNECTED;
        entry.link->lost.store(!connected);
    });
    // Told before the loss is delivered: a caller that has not seen it yet has its request
    // pending, and the loss fails it.
    entry.link->retryUnseen.store(entry.connection.lostAt.has_value());
    // Empty when the event changed nothing between connected and lost; the handler then hears
    // nothing.
    if (change) {
        // Delivered once the entry is no longer in use: a handler may unregister the client.
        const std::weak_ptr<EventsHandler> handler = entry.handler;
        const SocketPtr network = entry.network;
        deliver(handler, network, *change);
    }
}

// Gives connections whose loss is still open a new attempt, clients first, then subscribers, all
// measured against one moment.
void Core::reconnectAbandoned() {
    m_monitor.startRecheck();
    const auto now = std::chrono::steady_clock::now();
    // Events that came meanwhile (ZeroMQ's retry among them) are taken in first; their
    // handlers may remove clients.
    while (!readMonitors()) {
    }
    std::vector<std::string> identities;
    for (const auto& [identity, client] : m_clients) {
        if (client.connection.lostAt) {
            identities.push_back(identity);
        }
    }
    for (const auto& identity : identities) {
        auto client = m_clients.find(identity);
        if (client == m_clients.end() || client->second.link->closed) {
            continue;
        }
        // A client's socket is shared with its callers, hence the link's mutex; a subscriber's
        // stays on this thread and needs none.
        if (m_monitor.reconnectAbandoned(client->second.connection, *client->second.network,
                                         &client->second.link->mutex, now)) {
            m_main.lookAgain(client->second.polled);
        }
        // Brought in line with the connection again, or callers would go on getting RECONNECTING
        // after the loss was dealt with.
        client->second.link->retryUnseen.store(client->second.connection.lostAt.has_value());
    }
    for (auto& [key, subscriber] : m_subscribers) {
        if (m_monitor.reconnectAbandoned(subscriber.connection, *subscriber.socket, nullptr, now)) {
            m_main.lookAgain(subscriber.polled);
        }
    }
}

void Core::heartbeat() {
    sweepSubscribers();
    // Names are copied because removals and handlers change the map during the round. A client
    // removed by an earlier handler is skipped, and one added meanwhile gets its first heartbeat
    // next time.
    std::vector<std::string> identities;
    for (const auto& [identity, client] : m_clients) {
        identities.push_back(identity);
    }
    for (const auto& identity : identities) {
        auto client = m_clients.find(identity);
        if (client == m_clients.end()) {
            continue;
        }
        // The owner let go without unregistering: the client is removed silently, as no handler is
        // left to tell.
        if (client->second.handler.expired()) {
            removeClient(identity);
            continue;
        }
        // Requests that a full socket held back go out at the latest now.
        if (sendHandedOver(*client->second.link)) {
            // Sending may have taken in the news of a waiting reply, which leaves the descriptor
            // quiet.
            m_main.lookAgain(client->second.polled);
        }
        deliver(client->second.handler, client->second.network, HEARTBEAT_REQUEST);
    }
}

} // namespace dov::kiv::zpb::detail::runtime

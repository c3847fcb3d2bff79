/*
 * Registers publishers and subscribers, and closes their sockets when they go. Publishers of one
 * endpoint share one bound socket, counted by users, and each identity gets a PubLink that sends
 * straight on that socket; where send() returns false, the sample is left to the hub. The
 * PubSocket's mutex guards its socket between direct sends, the poll callback and releasePub(),
 * while m_pubLinksMutex guards the map from identity to link. A subscriber has a connected socket
 * of its own, claimed from the budget, watched by a monitor and polled by m_main until it is
 * unregistered or swept after its handler expired.
 */
#include "Core.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>

#include <network/uri.hpp>

#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

bool Core::PubLink::send(const std::string& topicFrame, const std::string& header, zmq::message_t& payload) {
    // A cheap refusal before the lock is tried: a count above zero in inHub turns the direct path
    // off.
    if (inHub.load() > 0 || ended.load()) {
        return false;
    }
    // Whoever holds the socket now (the publishing thread, another publisher of the endpoint)
    // is awake: the sample goes through the hub rather than wait for the lock.
    const std::unique_lock<std::mutex> lock(pub->mutex, std::try_to_lock);
    // Asked again under the lock, since after the first test the link may have ended and
    // releasePub() may have moved the socket out, leaving it null.
    if (!lock.owns_lock() || !pub->socket || ended.load()) {
        return false;
    }
    const SendOutcome outcome = sendMessage(*pub->socket, {topicFrame, header, payload});
    countSent(*pub);
    // A message the socket lost on the way is gone as one the publishing thread forwarded
    // would be; only one it refused whole may still go through the hub.
    return outcome.result != SendOutcome::REFUSED;
}

// Takes no lock itself: send() calls it with the PubSocket's mutex held, which both the counter
// and the socket need. Reading the events option makes ZeroMQ process what is pending for the
// socket, such as new subscriptions, so a busy socket does so once in PUB_REFRESH counted sends.
void Core::countSent(PubSocket& pub) {
    if (++pub.sentSinceRefresh >= PUB_REFRESH) {
        pub.sentSinceRefresh = 0;
        retryOnEintr([&] { return pub.socket->get(zmq::sockopt::events); });
    }
}

// Hands out shared ownership, so a link that endLink() drops from the map meanwhile stays valid
// for the caller holding it. An unknown identity gives null.
std::shared_ptr<DirectPublish> Core::directPublish(const std::string& identity) {
    const std::lock_guard<std::mutex> lock(m_pubLinksMutex);
    const auto found = m_pubLinks.find(identity);
    return found == m_pubLinks.end() ? nullptr : found->second;
}

std::string Core::registerPublisher(const std::string& endpoint, const std::string& identity,
                                    const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
    // Creates an empty entry for a new endpoint, which is why the failure path below has to erase
    // it again.
    auto& pub = m_pubs[endpoint];
    if (!pub.pub) {
        m_publishing.closePending();
        SocketPtr socket;
        std::string failure = listen(
            socket, zmq::socket_type::pub, endpoint, "publisher",
            [&](zmq::socket_t& made) {
                made.set(zmq::sockopt::linger, 200);
                // The listener and every connection it accepts.
                made.set(zmq::sockopt::affinity, std::uint64_t{1} << ioThreadOfEndpoint(endpoint, true));
                // Subscribers send their subscriptions, which a hostile peer can make any size.
                made.set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
            },
            m_publishingListeners);
        if (failure.empty()) {
            pub.pub = std::make_shared<PubSocket>();
            pub.pub->socket = socket;
            pub.news = std::make_shared<Polled>();
            pub.news->socket = socket;
            pub.news->descriptor = socket->get(zmq::sockopt::fd);
            // Publishers may be sending on the socket meanwhile, and taking in its news as they do.
            pub.news->onReadable = [shared = pub.pub] {
                const std::lock_guard<std::mutex> lock(shared->mutex);
                // Null once releasePub() has taken the socket, which can happen before this
                // callback runs.
                if (shared->socket) {
                    retryOnEintr([&] { return shared->socket->get(zmq::sockopt::events); });
                }
                return true;
            };
            failure = m_publishing.add(pub.news);
            if (!failure.empty()) {
                m_publishingListeners.release(socket);
                failure = "Cannot bind publisher endpoint " + endpoint + ": " + failure;
            }
        }
        if (!failure.empty()) {
            m_pubs.erase(endpoint);
            endpointReleased(endpoint);
            return failure;
        }
    }
    // Counted before the previous registration is released: an identity registering again on the
    // same endpoint goes from 1 to 2 and back to 1, where the other order would reach 0 and close
    // the socket just chosen.
    ++pub.users;
    const auto shared = pub.pub;
    if (auto previous = m_publishers.find(identity); previous != m_publishers.end()) {
        // The old link ends before its endpoint is released, so that no new direct send starts on
        // a socket about to close.
        endLink(identity, previous->second);
        releasePub(previous->second.endpoint);
    }
    const auto link = std::make_shared<PubLink>(shared);
    {
        const std::lock_guard<std::mutex> lock(m_pubLinksMutex);
        m_pubLinks[identity] = link;
    }
    m_publishers[identity] = PublisherEntry{endpoint, handler, link};
    LOG4CPLUS_TRACE(logger(), "Publisher " << identity << " registered on " << endpoint);
    deliver(handler, nullptr, REGISTERED);
    return {};
}

std::string Core::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                      const std::weak_ptr<EventsHandler>& handler) {
    // What the publisher sent before unregistering still goes out.
    while (!onHubReadable()) {
    }
    // The reads took in the hub's news.
    m_publishing.lookAgain(m_hubPolled);
    // An identity registered on another endpoint by now keeps that registration; the handler is
    // told UNREGISTERED in either case.
    if (auto found = m_publishers.find(identity); found != m_publishers.end() && found->second.endpoint == endpoint) {
        endLink(identity, found->second);
        m_publishers.erase(found);
        releasePub(endpoint);
    }
    deliver(handler, nullptr, UNREGISTERED);
    return {};
}

// Erases the map entry only while it still holds this very link, so a newer link under the same
// identity would survive.
void Core::endLink(const std::string& identity, const PublisherEntry& entry) {
    entry.link->end();
    const std::lock_guard<std::mutex> lock(m_pubLinksMutex);
    if (const auto found = m_pubLinks.find(identity); found != m_pubLinks.end() && found->second == entry.link) {
        m_pubLinks.erase(found);
    }
}

void Core::releasePub(const std::string& endpoint) {
    auto found = m_pubs.find(endpoint);
    // Earlier users just lower the count; the last one takes the socket down.
    if (found != m_pubs.end() && --found->second.users <= 0) {
        // Only the runtime's own forwarding uses the socket, and a publisher's direct send
        // that began before its registration ended: once that is done, the socket is closed.
        SocketPtr socket;
        {
            const std::lock_guard<std::mutex> lock(found->second.pub->mutex);
            socket = std::move(found->second.pub->socket);
        }
        // Out of the poll set before the socket is closed, and with the mutex free again, because
        // releasing the listener may wait for the close to be reported.
        m_publishing.remove(found->second.news);
        m_publishingListeners.release(socket);
        endpointReleased(endpoint);
        m_pubs.erase(found);
    }
}

void Core::registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                              const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize,
                              const Answer& answer) {
    const std::string cannot = "Cannot subscribe to " + uri + ": ";
    SocketPtr socket;
    SubscriberEntry subscriber;
    std::string failure;
    SocketBudget::Claim claim;
    try {
        subscriber.connection.endpoint = zpbEndpoint(network::uri(uri));
        // Claimed before any socket exists, so a refusal by the budget leaves nothing to undo but
        // the answer.
        claim = m_budget.claim(CONNECTING_DESCRIPTORS, subscriber.connection.endpoint);
        failure = claim.refusal();
        if (failure.empty()) {
            socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::sub);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
            keepOnOneIoThread(*socket, ioThreadOfEndpoint(subscriber.connection.endpoint, false));
            // Watched before connecting, so that the monitor sees the connection's first events
            // too.
            subscriber.connection.monitor = m_monitor.watch(*socket);
            retryOnEintr([&] { socket->connect(subscriber.connection.endpoint); });
            retryOnEintr([&] { socket->set(zmq::sockopt::subscribe, topicIdFrame); });
        }
    } catch (const zmq::error_t& e) {
        failure = m_budget.cause(e);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // A monitor name is present only if watch() succeeded, and then the socket exists as well;
        // its monitor is stopped before the socket closes.
        if (!subscriber.connection.monitor.empty()) {
            SocketMonitor::stop(*socket);
        }
        if (socket) {
            socket->close();
        }
        refuse(answer, cannot + failure);
        return;
    }
    subscriber.polled = std::make_shared<Polled>();
    subscriber.polled->socket = socket;
    subscriber.polled->descriptor = socket->get(zmq::sockopt::fd);
    subscriber.polled->handler = handler;
    if (std::string failure = m_main.add(subscriber.polled); !failure.empty()) {
        SocketMonitor::stop(*socket);
        socket->close();
        refuse(answer, cannot + failure);
        return;
    }
    // The claim is kept only here, after the last step that can refuse the subscription.
    subscriber.connection.budget = m_budget.keep(claim);
    // Connecting to the monitor took in the news of the monitors' reader.
    m_main.lookAgain(m_monitors);
    zmq::socket_t* key = socket.get();
    // Has to come before the move below, which takes the monitor's name out of the local entry.
    m_watched[subscriber.connection.monitor] = Watched{key, {}};
    subscriber.socket = socket;
    m_subscribers[key] = std::move(subscriber);
    // An empty answer means success, and it is given before the handler receives the socket.
    answer({});
    deliver(handler, socket, REGISTERED);
}

void Core::unregisterSubscriber(const SocketPtr& socket, const std::weak_ptr<EventsHandler>& handler) {
    removeSubscriber(socket.get());
    unregisterSocket(m_main, socket, handler);
}

void Core::removeSubscriber(zmq::socket_t* socket) {
    // A socket that is not a subscriber's, null included, is left alone.
    auto found = m_subscribers.find(socket);
    if (found == m_subscribers.end()) {
        return;
    }
    SocketMonitor::stop(*found->second.socket);
    // The subscription socket itself stays in the poll set for the caller to remove.
    m_watched.erase(found->second.connection.monitor);
    // The connection is given up while the map entry that owns it still exists.
    forget(found->second.connection);
    m_subscribers.erase(found);
}

void Core::sweepSubscribers() {
    // Collected first, because removeSubscriber() erases from the map that this loop walks.
    std::vector<zmq::socket_t*> gone;
    for (const auto& [key, subscriber] : m_subscribers) {
        if (subscriber.polled->handler.expired()) {
            gone.push_back(key);
        }
    }
    for (zmq::socket_t* key : gone) {
        // This copy keeps the polled entry and its socket alive after removeSubscriber() has
        // erased the subscriber.
        const PolledPtr polled = m_subscribers[key].polled;
        removeSubscriber(key);
        m_main.remove(polled);
        m_main.closeLater(polled->socket);
    }
}

// With a null socket, or one the thread does not poll, nothing is closed here and the handler just
// gets its notice. A polled one leaves the poll set first and is handed to closeLater() instead of
// being closed on the spot.
void Core::unregisterSocket(PollThread& thread, const SocketPtr& socket, const std::weak_ptr<EventsHandler>& handler) {
    if (socket) {
        if (auto found = thread.find(socket.get())) {
            thread.remove(found);
            thread.closeLater(socket);
        }
    }
    SocketPtr given = socket;
    deliver(handler, given, UNREGISTERED);
}

} // namespace dov::kiv::zpb::detail::runtime

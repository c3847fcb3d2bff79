#include "Core.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <network/uri.hpp>

#include <log4cplus/loggingmacros.h>

#include <cstdint>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

std::string Core::registerPublisher(const std::string& endpoint, const std::string& identity,
                                    const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
    auto& pub = m_pubs[endpoint];
    if (!pub.socket) {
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
            pub.news = std::make_shared<Polled>();
            pub.news->socket = socket;
            pub.news->descriptor = socket->get(zmq::sockopt::fd);
            pub.news->onReadable = [raw = socket.get()] {
                retryOnEintr([&] { return raw->get(zmq::sockopt::events); });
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
        pub.socket = socket;
    }
    ++pub.users;
    if (auto previous = m_publishers.find(identity); previous != m_publishers.end()) {
        releasePub(previous->second.endpoint);
    }
    m_publishers[identity] = PublisherEntry{endpoint, handler};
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
    if (auto found = m_publishers.find(identity); found != m_publishers.end() && found->second.endpoint == endpoint) {
        m_publishers.erase(found);
        releasePub(endpoint);
    }
    deliver(handler, nullptr, UNREGISTERED);
    return {};
}

void Core::releasePub(const std::string& endpoint) {
    auto found = m_pubs.find(endpoint);
    if (found != m_pubs.end() && --found->second.users <= 0) {
        // Only the runtime's own forwarding uses the socket, never a handler that may be
        // under way: it is closed at once.
        m_publishing.remove(found->second.news);
        m_publishingListeners.release(found->second.socket);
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
        claim = m_budget.claim(CONNECTING_DESCRIPTORS, subscriber.connection.endpoint);
        failure = claim.refusal();
        if (failure.empty()) {
            socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::sub);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
            keepOnOneIoThread(*socket, ioThreadOfEndpoint(subscriber.connection.endpoint, false));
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
    subscriber.connection.budget = m_budget.keep(claim);
    // Connecting to the monitor took in the news of the monitors' reader.
    m_main.lookAgain(m_monitors);
    zmq::socket_t* key = socket.get();
    m_watched[subscriber.connection.monitor] = Watched{key, {}};
    subscriber.socket = socket;
    m_subscribers[key] = std::move(subscriber);
    answer({});
    deliver(handler, socket, REGISTERED);
}

void Core::unregisterSubscriber(const SocketPtr& socket, const std::weak_ptr<EventsHandler>& handler) {
    removeSubscriber(socket.get());
    unregisterSocket(m_main, socket, handler);
}

void Core::removeSubscriber(zmq::socket_t* socket) {
    auto found = m_subscribers.find(socket);
    if (found == m_subscribers.end()) {
        return;
    }
    SocketMonitor::stop(*found->second.socket);
    // The subscription socket itself stays in the poll set for the caller to remove.
    m_watched.erase(found->second.connection.monitor);
    forget(found->second.connection);
    m_subscribers.erase(found);
}

void Core::sweepSubscribers() {
    std::vector<zmq::socket_t*> gone;
    for (const auto& [key, subscriber] : m_subscribers) {
        if (subscriber.polled->handler.expired()) {
            gone.push_back(key);
        }
    }
    for (zmq::socket_t* key : gone) {
        const PolledPtr polled = m_subscribers[key].polled;
        removeSubscriber(key);
        m_main.remove(polled);
        m_main.closeLater(polled->socket);
    }
}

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

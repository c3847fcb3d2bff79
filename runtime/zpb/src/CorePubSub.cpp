#include "Core.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <network/uri.hpp>

#include <log4cplus/loggingmacros.h>

#include <vector>

namespace dov::kiv::zpb::detail::runtime {

std::string Core::registerPublisher(const std::string& endpoint, const std::string& identity,
                                    const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
    auto& pub = m_pubs[endpoint];
    if (!pub.socket) {
        m_publishing.closePending();
        SocketPtr socket;
        const std::string failure =
            listen(socket, zmq::socket_type::pub, endpoint, "publisher", [&](zmq::socket_t& made) {
                made.set(zmq::sockopt::linger, 200);
                // Subscribers send their subscriptions, which a hostile peer can make any size.
                made.set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
            });
        if (!failure.empty()) {
            m_pubs.erase(endpoint);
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
        m_monitor.closeReleasing(found->second.socket);
        m_pubs.erase(found);
    }
}

void Core::registerSubscriber(const std::string& uri, const std::string& topicIdFrame,
                              const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize,
                              const Answer& answer) {
    const std::string cannot = "Cannot subscribe to " + uri + ": ";
    if (std::string failure = spent(SUBSCRIBER_DESCRIPTORS); !failure.empty()) {
        refuse(answer, cannot + failure);
        return;
    }
    SocketPtr socket;
    SubscriberEntry subscriber;
    std::string failure;
    try {
        subscriber.connection.endpoint = zpbEndpoint(network::uri(uri));
        socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::sub);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
        keepOnOneIoThread(*socket);
        subscriber.connection.monitor = m_monitor.watch(*socket);
        retryOnEintr([&] { socket->connect(subscriber.connection.endpoint); });
        retryOnEintr([&] { socket->set(zmq::sockopt::subscribe, topicIdFrame); });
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
    // Connecting to the monitor took in the news of the monitors' reader.
    m_main.lookAgain(m_monitors);
    zmq::socket_t* key = socket.get();
    m_watched[subscriber.connection.monitor] = Watched{key, {}};
    ++m_unopened;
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

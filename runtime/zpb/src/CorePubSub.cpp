#include "Core.hpp"

#include "RuntimeLogger.hpp"

#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <network/uri.hpp>

#include <log4cplus/loggingmacros.h>

namespace dov::kiv::zpb::detail::runtime {

std::string Core::registerPublisher(const std::string& endpoint, const std::string& identity,
                                    const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
    auto& pub = m_pubs[endpoint];
    if (!pub.socket) {
        m_publishing.closePending();
        auto socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pub);
        socket->set(zmq::sockopt::linger, 200);
        // Subscribers send their subscriptions, which a hostile peer can make any size.
        socket->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
        if (std::string failure = bindListening(*socket, endpoint, "publisher"); !failure.empty()) {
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
                              const std::weak_ptr<EventsHandler>& handler, int64_t maxMessageSize) {
    SocketPtr socket;
    SubscriberEntry subscriber;
    try {
        subscriber.connection.endpoint = "tcp://" + network::uri(uri).authority();
        socket = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::sub);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
        subscriber.connection.monitor = m_monitor.watch(*socket);
        retryOnEintr([&] { socket->connect(subscriber.connection.endpoint); });
        retryOnEintr([&] { socket->set(zmq::sockopt::subscribe, topicIdFrame); });
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Cannot subscribe to " << uri << ": " << e.what());
        if (subscriber.connection.monitor) {
            SocketMonitor::stop(*socket);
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
            m_monitor.read(found->second.connection, nullptr);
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
    m_main.remove(found->second.polled[1]);
    m_main.closeLater(found->second.connection.monitor);
    m_subscribers.erase(found);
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

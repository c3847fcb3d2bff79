#include "SocketMonitor.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>

#include <log4cplus/loggingmacros.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace dov::kiv::zpb::detail::runtime {

SocketMonitor::SocketMonitor(zmq::context_t& context, std::string prefix)
    : m_context(context), m_prefix(std::move(prefix)),
      m_reader(std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::router)) {
    m_reader->set(zmq::sockopt::linger, 0);
    // No bound on the events waiting to be read: the I/O thread that reports them waits for
    // room, and with it every connection of the runtime.
    m_reader->set(zmq::sockopt::rcvhwm, 0);
}

std::string SocketMonitor::watch(zmq::socket_t& network) {
    const std::string name = std::to_string(m_count++);
    const std::string address = m_prefix + "-monitor-" + name;
    retryOnEintr([&] {
        if (zmq_socket_monitor(network.handle(), address.c_str(),
                               ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_DISCONNECTED |
                                   ZMQ_EVENT_CONNECT_RETRIED) != 0) {
            throw zmq::error_t();
        }
    });
    try {
        m_reader->set(zmq::sockopt::connect_routing_id, name);
        retryOnEintr([&] { m_reader->connect(address); });
    } catch (...) {
        stop(network);
        throw;
    }
    return name;
}

void SocketMonitor::stop(zmq::socket_t& network) {
    if (zmq_socket_monitor(network.handle(), nullptr, 0) != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot stop monitoring a client socket: code:" << zmq_errno() << " msg:"
                                                                                  << zmq_strerror(zmq_errno()));
    }
}

void SocketMonitor::closeReleasing(const SocketPtr& socket) {
    const std::string bound = retryOnEintr([&] { return socket->get(zmq::sockopt::last_endpoint); });
    const std::string address = m_prefix + "-release-" + std::to_string(m_count++);
    bool watched =
        zmq_socket_monitor(socket->handle(), address.c_str(), ZMQ_EVENT_CLOSED | ZMQ_EVENT_CLOSE_FAILED) == 0;
    // Without its reader, the monitor would hold the I/O thread up at the close.
    SocketPtr monitor;
    try {
        monitor = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pair);
        monitor->set(zmq::sockopt::linger, 0);
        monitor->set(zmq::sockopt::rcvtimeo, static_cast<int>(RELEASE_WAIT.count()));
        if (watched) {
            retryOnEintr([&] { monitor->connect(address); });
        }
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_ERROR(logger(), "Cannot watch " << bound << " close: code:" << e.num() << " msg:" << e.what());
        if (zmq_socket_monitor(socket->handle(), nullptr, 0) == 0) {
            watched = false;
        }
        if (monitor) {
            monitor->close();
            monitor.reset();
        }
    }
    socket->close();
    const auto giveUp = util::Deadline::after(RELEASE_WAIT);
    bool released = !watched || !monitor;
    while (!released && giveUp.left() > std::chrono::steady_clock::duration::zero()) {
        zmq::message_t event;
        if (!retryOnEintr([&] { return monitor->recv(event); })) {
            break;
        }
        uint16_t kind = 0;
        if (event.size() >= sizeof kind) {
            std::memcpy(&kind, event.data(), sizeof kind);
        }
        released = kind == ZMQ_EVENT_CLOSED || kind == ZMQ_EVENT_CLOSE_FAILED;
        while (event.more() && retryOnEintr([&] { return monitor->recv(event, zmq::recv_flags::dontwait); })) {
        }
    }
    if (released) {
        if (monitor) {
            monitor->close();
        }
        return;
    }
    // The closing socket reports with a send that waits for a reader: the reader stays until
    // the runtime ends.
    LOG4CPLUS_WARN(logger(), "Endpoint " << bound << " not released within " << RELEASE_WAIT.count() << " ms");
    std::lock_guard<std::mutex> lock(m_watchersMutex);
    m_watchers.push_back(monitor);
}

bool SocketMonitor::next(std::string& monitor, uint16_t& event) {
    while (receiveMessage(*m_reader, m_event)) {
        // The monitor's name, then the event's number and value, then the endpoint.
        if (m_event.size() < 2 || m_event[1].size() < sizeof event) {
            continue;
        }
        monitor = m_event[0].to_string();
        std::memcpy(&event, m_event[1].data(), sizeof event);
        return true;
    }
    return false;
}

bool SocketMonitor::apply(Connection& connection, uint16_t event, const std::function<void(bool)>& changed) {
    const bool first = !connection.attempted;
    connection.attempted = true;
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
    return first;
}

void SocketMonitor::recheckAt(std::chrono::steady_clock::time_point when) {
    if (!m_recheck || when < *m_recheck) {
        m_recheck = when;
    }
}

bool SocketMonitor::reconnectAbandoned(Connection& connection, zmq::socket_t& socket, std::recursive_mutex* lock,
                                       std::chrono::steady_clock::time_point now) {
    if (!connection.lostAt) {
        return false;
    }
    if (now < *connection.lostAt + ABANDON_GRACE) {
        recheckAt(*connection.lostAt + ABANDON_GRACE);
        return false;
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
        LOG4CPLUS_ERROR(logger(),
                        "Cannot connect " << connection.endpoint << " again: code:" << e.num() << " msg:" << e.what());
    }
    return true;
}

void SocketMonitor::closeWatchers() {
    std::lock_guard<std::mutex> lock(m_watchersMutex);
    for (const auto& watcher : m_watchers) {
        watcher->close();
    }
    m_reader->close();
}

} // namespace dov::kiv::zpb::detail::runtime

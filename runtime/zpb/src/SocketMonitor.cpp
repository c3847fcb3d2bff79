/*
 * Lets one ROUTER read what the monitors of several connecting sockets report, and reconnects an
 * endpoint that ZeroMQ has stopped retrying. watch ties a socket to the reader under a numbered
 * name; next hands back that name with the event number, so that the caller can find the
 * Connection for apply. apply notes a loss in lostAt, and reconnectAbandoned acts on it once
 * ABANDON_GRACE has passed without a retry. m_recheck holds the earliest such moment, so
 * startRecheck belongs before a round of reconnectAbandoned calls, which ask again for connections
 * not yet due.
 */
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
    // The first socket gets the name "0" and the address m_prefix + "-monitor-0"; the atomic count
    // gives concurrent callers different names.
    const std::string name = std::to_string(m_count++);
    const std::string address = m_prefix + "-monitor-" + name;
    retryOnEintr([&] {
        if (zmq_socket_monitor(network.handle(), address.c_str(),
                               ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_DELAYED | ZMQ_EVENT_DISCONNECTED |
                                   ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0) {
            throw zmq::error_t();
        }
    });
    try {
        // The routing id holds for the next connect only, so it is set right before it. If either
        // step fails, the monitor already started is stopped again.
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

bool SocketMonitor::next(std::string& monitor, uint16_t& event) {
    while (receiveMessage(*m_reader, m_event)) {
        // The monitor's name, then the event's number and value, then the endpoint.
        if (m_event.size() < 2 || m_event[1].size() < sizeof event) {
            continue;
        }
        monitor = m_event[0].to_string();
        // The frame starts with the 16-bit number, its value after it; copying the bytes avoids
        // relying on the frame's alignment.
        std::memcpy(&event, m_event[1].data(), sizeof event);
        return true;
    }
    return false;
}

void SocketMonitor::apply(Connection& connection, uint16_t event, const std::function<void(bool)>& changed) {
    if (event == ZMQ_EVENT_CONNECTED) {
        connection.lostAt.reset();
        if (!connection.connected) {
            connection.connected = true;
            if (changed) {
                changed(true);
            }
        }
    } else if (event == ZMQ_EVENT_DISCONNECTED) {
        // Set even when connected was already false, so a further disconnection starts the grace
        // period afresh; a retry or a new connection clears it.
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

void SocketMonitor::recheckAt(std::chrono::steady_clock::time_point when) {
    // The earliest moment wins: with 5 s held, 3 s replaces it and 8 s is ignored.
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
    // Cleared before the attempt, so one loss leads to one reconnection; the next disconnection
    // event sets it again.
    connection.lostAt.reset();
    m_reconnectLog.log(logger(), log4cplus::WARN_LOG_LEVEL, connection.endpoint, "connection given up", [&] {
        return "ZeroMQ gave up the connection to " + connection.endpoint +
               " (the peer broke the protocol or sent a frame over zpb.maxMessageSize): connecting again";
    });
    // Stays empty when no lock is given; otherwise it is held until the return, so that no other
    // holder of the lock uses the socket between disconnect and connect.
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

} // namespace dov::kiv::zpb::detail::runtime

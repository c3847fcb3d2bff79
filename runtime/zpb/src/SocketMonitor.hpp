#pragma once

#include "Sockets.hpp"

#include <dov/kiv/util/LogThrottle.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

// The connection of a connecting socket to its one endpoint, followed through the socket's
// monitor. ZeroMQ gives an endpoint up for good after a protocol error, which a frame over the
// socket's bound is: it reports the disconnection and, unlike after a lost connection, never
// tries again, and the socket would hear nothing more from anyone. The runtime then connects
// the endpoint anew.
struct Connection {
    std::string endpoint;
    // The name under which the socket's monitor reports to the runtime's reader.
    std::string monitor;
    bool connected = false;
    // The name under which the budget counts its descriptors (SocketBudget::keep).
    std::uint64_t budget = 0;
    // When the connection was lost while ZeroMQ has not been seen retrying it since.
    std::optional<std::chrono::steady_clock::time_point> lostAt;
};

// The runtime's use of ZeroMQ's socket monitors: how the connections of its connecting sockets
// fare (those of its listening sockets: Listeners.hpp).
//
// A monitor is a PAIR that ZeroMQ makes inside the monitored socket and binds at an inproc
// address, reporting from the I/O thread with a send that waits for a reader. The monitors of
// the connections are read by one ROUTER of the runtime, connected to each under the monitor's
// name (ZMQ_CONNECT_ROUTING_ID), which comes first in every event it reads: a subscriber or a
// client takes its socket and its monitor, not a reader of its own besides. Over inproc
// ZeroMQ 4.3 connects the two kinds of socket as any others, without the handshake that would
// tell them apart. The reader takes events without bound, so that the I/O thread, and with it
// every connection of the runtime, never waits for it.
//
// watch, next, apply, reconnectAbandoned and the reader are the poller's; stop serves every
// thread of the runtime.
class SocketMonitor {
public:
    // Monitors are reached at inproc addresses under `prefix`, in `context`.
    SocketMonitor(zmq::context_t& context, std::string prefix);

    // The reader of the connections' monitors, which the poller polls.
    const SocketPtr& reader() const { return m_reader; }

    // Starts the monitor of `network`, for the events that tell how its connection fares and
    // when its descriptors are opened and closed, and returns its name.
    std::string watch(zmq::socket_t& network);

    // A monitored socket goes on reporting while it is being closed: the reports stop here,
    // before it is closed, and before the reader is. Caller keeps other threads off the
    // socket (its link is closed).
    static void stop(zmq::socket_t& network);

    // Takes the next event waiting at the reader, the name of the monitor that reported it in
    // `monitor`; false when none waits.
    bool next(std::string& monitor, uint16_t& event);

    // What `event` tells of the connection; `changed` (when given) is told of a change
    // between connected and not.
    void apply(Connection& connection, uint16_t event, const std::function<void(bool)>& changed);

    // Connects anew the endpoints that ZeroMQ gave up; `lock` guards the socket while it does.
    // True when it used the socket, which took in the news its descriptor would have given.
    bool reconnectAbandoned(Connection& connection, zmq::socket_t& socket, std::recursive_mutex* lock,
                            std::chrono::steady_clock::time_point now);

    // When the next connection lost without ZeroMQ retrying it is to be looked at.
    const std::optional<std::chrono::steady_clock::time_point>& recheck() const { return m_recheck; }
    // Before the connections are looked at: those not due yet ask again.
    void startRecheck() { m_recheck.reset(); }

private:
    void recheckAt(std::chrono::steady_clock::time_point when);

    zmq::context_t& m_context;
    const std::string m_prefix;
    std::atomic<unsigned> m_count{0};
    SocketPtr m_reader;
    std::vector<zmq::message_t> m_event;
    std::optional<std::chrono::steady_clock::time_point> m_recheck;
    util::LogThrottle m_reconnectLog;
};

} // namespace dov::kiv::zpb::detail::runtime

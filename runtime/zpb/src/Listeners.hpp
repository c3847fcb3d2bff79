#pragma once

#include "AcceptShedding.hpp"
#include "PollThread.hpp"
#include "SocketBudget.hpp"
#include "Sockets.hpp"

#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/LogThrottle.hpp>

#include <zmq.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

// The listening sockets of one thread of the runtime: the publishers' endpoints (the publishing
// thread's) or the servers' (the serving thread's). Each is watched by a monitor from before it
// is bound, read by one reader of the thread: it tells the descriptor on which ZeroMQ listens,
// the accepts that fail, and the listening descriptor's close. Used on that thread alone, as the
// sockets are.
//
// At the descriptor limit a connection waiting at a listening socket cannot be taken in:
// ZeroMQ's accept fails on its I/O thread, the connection stays queued, the descriptor stays
// readable, and the thread tries again at once, a processor's worth of work for as long as the
// limit lasts. Told of such a failure, the thread closes the socket's door for ACCEPT_PAUSE: a
// filter on the listening socket drops what comes, so that the system queues no new connection
// and their peers try again later, as after any lost packet; the connections already waiting
// are taken in and closed (AcceptShedding), and their peers connect again later. Then the door
// opens, once the process has a descriptor free again (until then it stays closed for another
// while): what comes is taken in as usual. The doors of the thread that closed within one
// ACCEPT_PAUSE open together. What is turned away is counted and logged (throttled per
// endpoint) on `qem.kiv.zpb.internal`.
//
// The monitors report from ZeroMQ's I/O threads with a send that waits for a reader: the reader
// goes last, once every monitor has stopped or its socket has closed its listening descriptor.
class Listeners {
public:
    Listeners(zmq::context_t& context, std::string prefix, SocketBudget& budget, AcceptShedding& shedding);

    // Puts the reader in `thread`'s poll set; why it cannot be, or nothing.
    std::string start(PollThread& thread);

    // Binds `socket`, made and set up by the caller, at `endpoint`, the endpoint of a publisher
    // or server (`what`): why it could not, with the socket closed, or nothing.
    std::string bind(const SocketPtr& socket, const std::string& endpoint, const char* what);

    // Closes a socket bound here and returns once the system has its endpoint back, so that it
    // can be bound again at once, by this process or another: ZeroMQ closes the listening
    // descriptor on its I/O thread after the close that asks for it has returned, and the
    // monitor tells when. The connections already made end as at any close, after the socket's
    // linger. Not an unbind, which ends them from the connection's side: ZeroMQ 4.3 may then cut
    // a message short and abort in its peer.
    void release(const SocketPtr& socket);
    // Before `socket` is closed by its thread, which does not wait for its endpoint: no longer
    // watched.
    void forget(const zmq::socket_t* socket);

    // When the next closed door opens; none while every door is open.
    std::optional<std::chrono::steady_clock::time_point> nextOpening() const { return m_opening; }
    // Opens the doors due.
    void openDue(std::chrono::steady_clock::time_point now);

    // At the end of the thread, before it closes its sockets: the monitors stop.
    void stopAll();

private:
    struct Watch {
        SocketPtr socket;
        std::string endpoint;
        // The endpoint as ZeroMQ bound it, for the log.
        std::string bound;
        // The listening descriptor; -1 until ZeroMQ has told it.
        int listening = -1;
        bool closed = false;
        bool released = false;
        // Whether the door is closed, and what was turned away since the last record.
        bool doorClosed = false;
        // Whether what waits could not be taken in: tried again when the door is due to open.
        bool unshed = false;
        std::chrono::steady_clock::time_point opening;
        // Why the last accept failed.
        int failure = EMFILE;
        long turnedAway = 0;
        long closings = 0;
    };

    // Reads what the monitors reported; false when it stopped with reports left.
    bool read();
    // Takes the reports waiting, at most MAX_FORWARDS; false when it stopped with reports left.
    bool take();
    // One report of the monitor `name`.
    void handle(const std::string& name, uint16_t event, uint32_t value);
    // Waits up to `until` for a report, then takes what waits; false when none came.
    bool awaitReport(const util::Deadline& until);
    // Closes the doors of the sockets whose accepts failed since the last reports were read.
    void closeDoors();

    zmq::context_t& m_context;
    const std::string m_prefix;
    SocketBudget& m_budget;
    AcceptShedding& m_shedding;
    SocketPtr m_reader;
    PollThread* m_thread = nullptr;
    PolledPtr m_polled;
    unsigned m_count = 0;
    std::map<std::string, Watch> m_watches;
    // The name of each socket's watch.
    std::map<const zmq::socket_t*, std::string> m_names;
    std::vector<std::string> m_failed;
    std::optional<std::chrono::steady_clock::time_point> m_opening;
    std::vector<zmq::message_t> m_event;
    util::LogThrottle m_log;
};

} // namespace dov::kiv::zpb::detail::runtime

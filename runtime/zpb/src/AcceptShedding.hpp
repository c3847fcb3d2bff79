#pragma once

#include "PollThread.hpp"
#include "Sockets.hpp"

#include <dov/kiv/util/LogThrottle.hpp>

#include <zmq.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

// At the descriptor limit a connection waiting at a listening socket of the runtime (a
// publisher's endpoint, a server's) cannot be taken in: ZeroMQ's accept fails on its I/O thread,
// the connection stays queued, the listening descriptor stays readable, and the thread tries
// again at once, a processor's worth of work for as long as the limit lasts. The runtime keeps
// one descriptor for this alone; told of such a failure, it gives that descriptor up, takes the
// waiting connections in itself and closes them at once, then takes the descriptor back. Their
// peers connect again later, as after any lost connection, and are taken in once a descriptor
// is free; meanwhile the process stays idle. Any thread.
class AcceptShedding {
public:
    AcceptShedding();
    ~AcceptShedding();
    AcceptShedding(const AcceptShedding&) = delete;
    AcceptShedding& operator=(const AcceptShedding&) = delete;

    // Takes in and closes what waits at `listening`.
    void shed(int listening);

private:
    std::mutex m_mutex;
    int m_kept = -1;
};

// The accepts of the listening sockets that one thread of the runtime owns, watched through
// each socket's monitor, whose reader is in that thread's poll set: a failure for want of
// descriptors sheds what waits (AcceptShedding). Used on that thread alone, as the sockets are.
//
// The monitor reports from ZeroMQ's I/O thread with a send that waits for its reader: a watch
// stops its monitor before its reader goes, and before the socket is closed.
class AcceptWatches {
public:
    AcceptWatches(zmq::context_t& context, std::string prefix, AcceptShedding& shedding);

    // Watches `socket`, bound a moment ago, on `thread`. A socket whose watch cannot be set up
    // works unwatched, as before (logged).
    void watch(PollThread& thread, const SocketPtr& socket);
    // Before `socket` is closed.
    void forget(PollThread& thread, const zmq::socket_t* socket);
    // Before the thread closes what it polls.
    void forgetAll(PollThread& thread);

private:
    struct Watch {
        SocketPtr socket;
        PolledPtr reader;
        int listening = -1;
        std::string endpoint;
    };

    // Reads what the monitor reported; false when it stopped with reports left.
    bool read(const zmq::socket_t* socket);
    void stop(PollThread& thread, Watch& watch);

    zmq::context_t& m_context;
    const std::string m_prefix;
    AcceptShedding& m_shedding;
    unsigned m_count = 0;
    std::map<const zmq::socket_t*, Watch> m_watches;
    std::vector<zmq::message_t> m_event;
    util::LogThrottle m_log;
};

} // namespace dov::kiv::zpb::detail::runtime

/*
 * Binds listening sockets, waits for their endpoints to be freed, and keeps connections out for a
 * while when the process runs out of descriptors. Each socket gets a ZeroMQ monitor with a unique
 * name, and one router socket reads all their reports, which take() passes to handle() to update
 * the Watch of that name. Failed accepts are gathered in m_failed; closeDoors() then blocks those
 * listeners and sheds their waiting connections, and openDue() lets them in again later. Nothing
 * here takes a lock, so calls must not overlap between threads.
 */
#include "Listeners.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/zpb/detail/Interruptible.hpp>

#include <log4cplus/loggingmacros.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace dov::kiv::zpb::detail::runtime {
namespace {

// The reports handle() acts on: the first brings the descriptor, the second the error of a failed
// accept, and the last two tell that a listener has closed.
constexpr uint64_t WATCHED = ZMQ_EVENT_LISTENING | ZMQ_EVENT_ACCEPT_FAILED | ZMQ_EVENT_CLOSED | ZMQ_EVENT_CLOSE_FAILED;

// Drops every packet that reaches the socket: a closed door. A listening socket's filter sees
// each connection's first packet before the system queues anything for it.
bool closeDoor(int listening) {
    // A one-instruction program: returning 0 keeps no byte of the packet, so the kernel discards
    // it.
    static sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    static const sock_fprog program{1, dropAll};
    return setsockopt(listening, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// Detaching ignores the option's value, but the call still needs one. A client whose first packet
// was dropped sends it again by itself, so it can get in once the filter is gone.
void openDoor(int listening) {
    const int unused = 0;
    setsockopt(listening, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
}

// The first moment on the steady clock's grid of ACCEPT_PAUSE that is at least ACCEPT_PAUSE
// after `now`.
std::chrono::steady_clock::time_point openingAfter(std::chrono::steady_clock::time_point now) {
    const auto due = (now + ACCEPT_PAUSE).time_since_epoch();
    // Rounds up to whole pauses. Were the pause 100 ms, a `now` of 230 ms would be due at 330 and
    // open at 400, and a `now` of 200 would open at exactly 300. Listeners that fail close
    // together thus tend to share one opening moment.
    const auto steps = (due + ACCEPT_PAUSE - std::chrono::steady_clock::duration(1)) / ACCEPT_PAUSE;
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(steps * ACCEPT_PAUSE));
}

// A null address ends the socket's monitoring.
void stopMonitor(zmq::socket_t& socket) {
    zmq_socket_monitor(socket.handle(), nullptr, 0);
}

} // namespace

// A router puts the sender's routing id before each message, which is how reports of many monitors
// arriving at one socket are told apart.
Listeners::Listeners(zmq::context_t& context, std::string prefix, SocketBudget& budget, AcceptShedding& shedding)
    : m_context(context), m_prefix(std::move(prefix)), m_budget(budget), m_shedding(shedding),
      m_reader(std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::router)) {
    m_reader->set(zmq::sockopt::linger, 0);
    // No bound on the reports waiting to be read: the I/O thread that reports waits for room,
    // and with it every connection it carries.
    m_reader->set(zmq::sockopt::rcvhwm, 0);
}

// Until this has run m_thread is null, which awaitReport() allows for. An empty result means the
// reader is being polled.
std::string Listeners::start(PollThread& thread) {
    m_thread = &thread;
    m_polled = std::make_shared<Polled>();
    m_polled->socket = m_reader;
    m_polled->descriptor = m_reader->get(zmq::sockopt::fd);
    m_polled->onReadable = [this] { return read(); };
    return thread.add(m_polled);
}

std::string Listeners::bind(const SocketPtr& socket, const std::string& endpoint, const char* what) {
    const std::string name = std::to_string(m_count++);
    const std::string address = m_prefix + "-listening-" + name;
    const auto refuse = [&](const std::string& cause) {
        const std::string failure = std::string("Cannot bind ") + what + " endpoint " + endpoint + ": " + cause;
        LOG4CPLUS_ERROR(logger(), failure);
        socket->close();
        return failure;
    };
    // The monitor has to exist before the bind, or the report carrying the descriptor would be
    // missed.
    if (zmq_socket_monitor(socket->handle(), address.c_str(), WATCHED) != 0) {
        return refuse(m_budget.cause(zmq::error_t()));
    }
    try {
        // Applies to the next connect alone and names that peer, so this monitor's reports arrive
        // with `name` as their first frame.
        m_reader->set(zmq::sockopt::connect_routing_id, name);
        retryOnEintr([&] { m_reader->connect(address); });
        retryOnEintr([&] { socket->bind(endpoint); });
    } catch (const zmq::error_t& e) {
        stopMonitor(*socket);
        return refuse("code:" + std::to_string(e.num()) + " msg:" + m_budget.cause(e));
    }
    // Entered before the wait below, since handle() drops reports whose name has no watch.
    Watch& watch = m_watches[name];
    m_names[socket.get()] = name;
    watch.socket = socket;
    watch.endpoint = endpoint;
    // The address actually bound, which differs from `endpoint` where that held a wildcard.
    watch.bound = retryOnEintr([&] { return socket->get(zmq::sockopt::last_endpoint); });
    // ZeroMQ tells the descriptor while it binds, before the bind returns.
    const auto giveUp = util::Deadline::after(RELEASE_WAIT);
    while (watch.listening < 0 && awaitReport(giveUp)) {
    }
    // Its accepts must not wait where ZeroMQ's find nothing, the shedding's neither.
    const int flags = watch.listening < 0 ? -1 : fcntl(watch.listening, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(watch.listening, F_SETFL, flags | O_NONBLOCK) != 0)) {
        LOG4CPLUS_WARN(logger(), "No listening descriptor found for " << watch.bound
                                                                      << ": its accepts are not watched at the limit");
        // With -1 here, handle() ignores failed accepts of this socket, so its door is never
        // closed; the bind itself still succeeds.
        watch.listening = -1;
    }
    m_budget.listening(endpoint);
    return {};
}

// Closes the socket and waits up to about RELEASE_WAIT for the report that its listener is gone. A
// socket without a watch is closed without waiting.
void Listeners::release(const SocketPtr& socket) {
    const auto named = m_names.find(socket.get());
    if (named == m_names.end()) {
        socket->close();
        return;
    }
    const auto found = m_watches.find(named->second);
    m_names.erase(named);
    Watch& watch = found->second;
    // Set before the close, because handle() takes a close report as the release only on a watch
    // marked closed.
    watch.closed = true;
    socket->close();
    const auto giveUp = util::Deadline::after(RELEASE_WAIT);
    // The reference to the watch holds through the loop: reading reports neither adds nor erases
    // watches.
    while (!watch.released && awaitReport(giveUp)) {
    }
    if (!watch.released) {
        // Its monitor reports the close later, to the reader, which stays.
        LOG4CPLUS_WARN(logger(), "Endpoint " << watch.bound << " not released within " << RELEASE_WAIT.count() << " ms");
    }
    m_budget.released(watch.endpoint);
    m_watches.erase(found);
}

// Drops the watch without closing the socket or waiting, for a socket whose closing is left to
// others. Its monitor is stopped while the watch still owns the socket.
void Listeners::forget(const zmq::socket_t* socket) {
    const auto named = m_names.find(socket);
    if (named == m_names.end()) {
        return;
    }
    const auto found = m_watches.find(named->second);
    m_names.erase(named);
    if (!found->second.closed) {
        stopMonitor(*found->second.socket);
    }
    m_budget.released(found->second.endpoint);
    m_watches.erase(found);
}

// Doors are closed after the whole batch is read, so listeners that failed together are shed in
// one call. False means that reports may still be waiting.
bool Listeners::read() {
    const bool drained = take();
    closeDoors();
    return drained;
}

bool Listeners::take() {
    // Bounds one turn, so that a flood of reports cannot hold the thread here.
    for (int n = 0; n < MAX_FORWARDS; ++n) {
        if (!receiveMessage(*m_reader, m_event)) {
            return true;
        }
        // The monitor's name, then the event's number and value, then the endpoint.
        uint16_t event = 0;
        uint32_t value = 0;
        // The number takes 2 bytes and the value 4, packed without padding, so a frame under 6
        // bytes is skipped and the value is copied from offset 2.
        if (m_event.size() >= 2 && m_event[1].size() >= sizeof event + sizeof value) {
            std::memcpy(&event, m_event[1].data(), sizeof event);
            std::memcpy(&value, static_cast<const char*>(m_event[1].data()) + sizeof event, sizeof value);
            handle(m_event[0].to_string(), event, value);
        }
    }
    return false;
}

void Listeners::handle(const std::string& name, uint16_t event, uint32_t value) {
    // The reports of a socket gone meanwhile find no one: names are not used twice.
    const auto found = m_watches.find(name);
    if (found == m_watches.end()) {
        return;
    }
    Watch& watch = found->second;
    switch (event) {
    case ZMQ_EVENT_LISTENING:
        watch.listening = static_cast<int>(value);
        break;
    case ZMQ_EVENT_ACCEPT_FAILED:
        // Those that ZeroMQ tried while the door was closing are no news.
        if ((value == EMFILE || value == ENFILE) && !watch.doorClosed && !watch.closed && watch.listening >= 0 &&
            std::find(m_failed.begin(), m_failed.end(), name) == m_failed.end()) {
            watch.failure = static_cast<int>(value);
            m_failed.push_back(name);
        }
        break;
    case ZMQ_EVENT_CLOSED:
    case ZMQ_EVENT_CLOSE_FAILED:
        // A close reported before release() marked the watch leaves this false.
        watch.released = watch.closed;
        break;
    default:
        break;
    }
}

bool Listeners::awaitReport(const util::Deadline& until) {
    // Rounded up, so that a remaining 0.4 ms still polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until.left());
    if (left.count() <= 0) {
        return false;
    }
    zmq::pollitem_t item{m_reader->handle(), 0, ZMQ_POLLIN, 0};
    const int ready = retryOnEintr([&] { return zmq::poll(&item, 1, left); });
    // What the poll took in the reader's descriptor no longer announces.
    if (m_thread != nullptr) {
        m_thread->lookAgain(m_polled);
    }
    if (ready == 0) {
        return false;
    }
    take();
    closeDoors();
    // Says that something was read, not that it was the report the caller needs, so callers test
    // their own condition in a loop.
    return true;
}

void Listeners::closeDoors() {
    if (m_failed.empty()) {
        return;
    }
    std::vector<Watch*> closing;
    std::vector<int> listening;
    for (const std::string& name : m_failed) {
        const auto found = m_watches.find(name);
        // The socket may have been released or forgotten since its failure was queued.
        if (found == m_watches.end() || found->second.closed) {
            continue;
        }
        Watch& watch = found->second;
        // Closed first, so that nothing more is queued while those waiting are taken in.
        if (!watch.unshed && !closeDoor(watch.listening)) {
            LOG4CPLUS_WARN(logger(), "Cannot keep connections out of " << watch.bound << ": code:" << errno
                                                                       << " msg:" << std::strerror(errno));
        }
        // Marked closed even if the filter could not be attached, so further failures stay quiet
        // until the opening time.
        watch.doorClosed = true;
        watch.opening = openingAfter(std::chrono::steady_clock::now());
        closing.push_back(&watch);
        listening.push_back(watch.listening);
    }
    m_failed.clear();
    if (closing.empty()) {
        return;
    }
    // The counts come back in the order of `listening`, so taken[i] belongs to closing[i]; an
    // empty result means the shedding failed.
    const std::vector<int> taken = m_shedding.shed(listening);
    // Saved at once, before logging can overwrite it.
    const int code = errno;
    for (std::size_t i = 0; i < closing.size(); ++i) {
        Watch& watch = *closing[i];
        // Makes openDue() try the shedding again, with the door left as it is.
        watch.unshed = taken.empty();
        watch.turnedAway += taken.empty() ? 0 : taken[i];
        ++watch.closings;
        // m_opening holds the earliest opening among the closed doors, so openDue() can return at
        // once before then.
        if (!m_opening || watch.opening < *m_opening) {
            m_opening = watch.opening;
        }
        std::size_t held = 0;
        if (taken.empty()) {
            m_log.log(logger(), log4cplus::ERROR_LOG_LEVEL, watch.endpoint, "connections not shed", [&] {
                return "Cannot close the connections waiting at " + watch.bound + ": code:" + std::to_string(code) +
                       " msg:" + std::strerror(code);
            });
        }
        // The counts grow until a line is admitted: closings that shed 5, 0 and 7 connections,
        // with the first two not logged, are reported as 3 times and 12 connections.
        if (logger().isEnabledFor(log4cplus::WARN_LOG_LEVEL) &&
            m_log.admit(watch.endpoint, "connections turned away", held)) {
            logger().forcedLog(log4cplus::WARN_LOG_LEVEL,
                               "Connections to " + watch.bound + " turned away: " + std::strerror(watch.failure) +
                                   ", the process has no descriptor left to take them in; none is taken for " +
                                   std::to_string(ACCEPT_PAUSE.count()) + " ms at least, until one is free (" +
                                   std::to_string(watch.closings) + " times, " + std::to_string(watch.turnedAway) +
                                   " waiting connections closed, since last logged)");
            watch.closings = 0;
            watch.turnedAway = 0;
        }
    }
}

void Listeners::openDue(std::chrono::steady_clock::time_point now) {
    if (!m_opening || now < *m_opening) {
        return;
    }
    // While the process has no descriptor free, what would come could not be taken in either.
    const bool free = SocketBudget::anyFree();
    // Worked out anew below from the doors that stay closed.
    m_opening.reset();
    for (auto& [name, watch] : m_watches) {
        if (!watch.doorClosed) {
            continue;
        }
        // Connections are still waiting from a failed shedding, so the watch goes back through
        // closeDoors(), which also sets its next opening.
        if (watch.opening <= now && watch.unshed) {
            m_failed.push_back(name);
            continue;
        }
        if (watch.opening <= now && free) {
            watch.doorClosed = false;
            // A closed socket's descriptor number may already belong to something else, so it is
            // not touched.
            if (!watch.closed) {
                openDoor(watch.listening);
            }
            continue;
        }
        if (watch.opening <= now) {
            // Due, but no descriptor is free: the door stays closed until a later step of the
            // grid.
            watch.opening = openingAfter(now);
        }
        if (!m_opening || watch.opening < *m_opening) {
            m_opening = watch.opening;
        }
    }
    closeDoors();
}

// Ends the monitoring and forgets all state, but leaves the sockets open; serve() closes its own
// right afterwards.
void Listeners::stopAll() {
    for (auto& [name, watch] : m_watches) {
        if (!watch.closed) {
            stopMonitor(*watch.socket);
        }
    }
    m_watches.clear();
    m_names.clear();
    m_failed.clear();
    m_opening.reset();
}

} // namespace dov::kiv::zpb::detail::runtime

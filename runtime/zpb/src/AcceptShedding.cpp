#include "AcceptShedding.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/zpb/detail/Interruptible.hpp>

#include <log4cplus/loggingmacros.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace dov::kiv::zpb::detail::runtime {
namespace {

// The connections taken in and closed at one failure, at most: more than a listening socket's
// queue holds (ZeroMQ's backlog, 100).
constexpr int MAX_SHED = 1024;

// Whether `address` is the one of `endpoint` ("tcp://host:port", as ZeroMQ names what it bound,
// an IPv6 host in brackets).
bool sameAddress(const sockaddr_storage& address, const std::string& endpoint) {
    const auto colon = endpoint.rfind(':');
    if (endpoint.rfind("tcp://", 0) != 0 || colon == std::string::npos || colon < 6) {
        return false;
    }
    std::string host = endpoint.substr(6, colon - 6);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto port = static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1));
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        in_addr wanted{};
        return ntohs(v4.sin_port) == port && inet_pton(AF_INET, host.c_str(), &wanted) == 1 &&
               wanted.s_addr == v4.sin_addr.s_addr;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        in6_addr wanted{};
        return ntohs(v6.sin6_port) == port && inet_pton(AF_INET6, host.c_str(), &wanted) == 1 &&
               std::memcmp(&wanted, &v6.sin6_addr, sizeof wanted) == 0;
    }
    return false;
}

// The descriptor on which ZeroMQ listens for `endpoint`, which it does not tell: the process's
// listening socket bound to that address (no two can be); -1 when none is found.
int listeningDescriptor(const std::string& endpoint) {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return -1;
    }
    const int own = dirfd(listing);
    int found = -1;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const int descriptor = std::atoi(entry->d_name);
        int accepting = 0;
        socklen_t length = sizeof accepting;
        if (descriptor == own || getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 ||
            accepting == 0) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t addressLength = sizeof address;
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            sameAddress(address, endpoint)) {
            found = descriptor;
            break;
        }
    }
    closedir(listing);
    return found;
}

} // namespace

AcceptShedding::AcceptShedding() : m_kept(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

AcceptShedding::~AcceptShedding() {
    if (m_kept >= 0) {
        ::close(m_kept);
    }
}

void AcceptShedding::shed(int listening) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_kept >= 0) {
        ::close(m_kept);
        m_kept = -1;
    }
    // Until none waits (EAGAIN), or another thread took the descriptor given up (EMFILE).
    for (int n = 0; n < MAX_SHED; ++n) {
        const int taken = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (taken < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            break;
        }
        ::close(taken);
    }
    // Taken again at the next failure where someone else has it now.
    m_kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

AcceptWatches::AcceptWatches(zmq::context_t& context, std::string prefix, AcceptShedding& shedding)
    : m_context(context), m_prefix(std::move(prefix)), m_shedding(shedding) {}

void AcceptWatches::watch(PollThread& thread, const SocketPtr& socket) {
    std::string endpoint;
    try {
        endpoint = retryOnEintr([&] { return socket->get(zmq::sockopt::last_endpoint); });
    } catch (const zmq::error_t&) {
        return;
    }
    const int listening = listeningDescriptor(endpoint);
    if (listening < 0) {
        LOG4CPLUS_WARN(logger(), "No listening descriptor found for " << endpoint
                                                                      << ": its accepts are not watched at the limit");
        return;
    }
    // The runtime's accepts must not wait where ZeroMQ's find nothing.
    const int flags = fcntl(listening, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) == 0 && fcntl(listening, F_SETFL, flags | O_NONBLOCK) != 0)) {
        return;
    }
    const std::string address = m_prefix + "-accepts-" + std::to_string(m_count++);
    if (zmq_socket_monitor(socket->handle(), address.c_str(), ZMQ_EVENT_ACCEPT_FAILED) != 0) {
        LOG4CPLUS_WARN(logger(), "Cannot watch the accepts of " << endpoint << ": code:" << zmq_errno()
                                                                << " msg:" << zmq_strerror(zmq_errno()));
        return;
    }
    Watch watch{socket, std::make_shared<Polled>(), listening, endpoint};
    std::string failure;
    try {
        auto reader = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::pair);
        reader->set(zmq::sockopt::linger, 0);
        // No bound: the I/O thread that reports waits for room.
        reader->set(zmq::sockopt::rcvhwm, 0);
        retryOnEintr([&] { reader->connect(address); });
        watch.reader->socket = reader;
        watch.reader->descriptor = reader->get(zmq::sockopt::fd);
        const zmq::socket_t* key = socket.get();
        watch.reader->onReadable = [this, key] { return read(key); };
        failure = thread.add(watch.reader);
    } catch (const zmq::error_t& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        LOG4CPLUS_WARN(logger(), "Cannot watch the accepts of " << endpoint << ": " << failure);
        zmq_socket_monitor(socket->handle(), nullptr, 0);
        if (watch.reader->socket) {
            watch.reader->socket->close();
        }
        return;
    }
    m_watches[socket.get()] = std::move(watch);
}

void AcceptWatches::stop(PollThread& thread, Watch& watch) {
    zmq_socket_monitor(watch.socket->handle(), nullptr, 0);
    thread.remove(watch.reader);
    watch.reader->socket->close();
}

void AcceptWatches::forget(PollThread& thread, const zmq::socket_t* socket) {
    if (auto found = m_watches.find(socket); found != m_watches.end()) {
        stop(thread, found->second);
        m_watches.erase(found);
    }
}

void AcceptWatches::forgetAll(PollThread& thread) {
    for (auto& [socket, watch] : m_watches) {
        stop(thread, watch);
    }
    m_watches.clear();
}

bool AcceptWatches::read(const zmq::socket_t* socket) {
    const auto found = m_watches.find(socket);
    if (found == m_watches.end()) {
        return true;
    }
    Watch& watch = found->second;
    // A socket closed without its watch stopping (its server let go of unregistered): its
    // descriptor may be another's by now.
    if (watch.socket->handle() == nullptr) {
        return true;
    }
    int failure = 0;
    bool drained = false;
    for (int n = 0; n < MAX_FORWARDS; ++n) {
        if (!receiveMessage(*watch.reader->socket, m_event)) {
            drained = true;
            break;
        }
        // The event's number and value, then the endpoint.
        uint16_t event = 0;
        uint32_t value = 0;
        if (!m_event.empty() && m_event[0].size() >= sizeof event + sizeof value) {
            std::memcpy(&event, m_event[0].data(), sizeof event);
            std::memcpy(&value, static_cast<const char*>(m_event[0].data()) + sizeof event, sizeof value);
        }
        if (event == ZMQ_EVENT_ACCEPT_FAILED && (value == static_cast<uint32_t>(EMFILE) || value == static_cast<uint32_t>(ENFILE))) {
            failure = static_cast<int>(value);
        }
    }
    if (failure != 0) {
        m_shedding.shed(watch.listening);
        m_log.log(logger(), log4cplus::WARN_LOG_LEVEL, watch.endpoint, "connections shed", [&] {
            return "Connections waiting at " + watch.endpoint + " closed: " + std::strerror(failure) +
                   ", the process has no descriptor left to take them in";
        });
    }
    return drained;
}

} // namespace dov::kiv::zpb::detail::runtime

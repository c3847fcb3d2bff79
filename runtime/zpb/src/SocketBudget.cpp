#include "SocketBudget.hpp"

#include "Endpoints.hpp"
#include "RuntimeLimits.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {
namespace {

std::string limitText(rlim_t limit) {
    return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

// The descriptors that the calling thread's table may still open under the soft limit, or
// nothing where the system does not count its open ones (/proc/*/fd counts them since Linux 6.2;
// the threads of the runtime share one table).
std::optional<long> freeDescriptors() {
    rlimit limit{};
    struct stat table {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || stat("/proc/thread-self/fd", &table) != 0 || table.st_size <= 0) {
        return std::nullopt;
    }
    if (limit.rlim_cur == RLIM_INFINITY) {
        return LONG_MAX;
    }
    return static_cast<long>(limit.rlim_cur) - static_cast<long>(table.st_size);
}

// Whether `descriptors` descriptors can be opened now, tried by opening them; errno tells why
// not. Where the system counts none.
bool openable(int descriptors) {
    std::vector<int> taken;
    taken.reserve(static_cast<std::size_t>(descriptors));
    const int first = eventfd(0, EFD_CLOEXEC);
    if (first >= 0) {
        taken.push_back(first);
        while (static_cast<int>(taken.size()) < descriptors) {
            const int copy = fcntl(first, F_DUPFD_CLOEXEC, 0);
            if (copy < 0) {
                break;
            }
            taken.push_back(copy);
        }
    }
    const int code = errno;
    for (const int descriptor : taken) {
        ::close(descriptor);
    }
    errno = code;
    return static_cast<int>(taken.size()) >= descriptors;
}

// Whether `descriptors` more can be taken now; errno tells why not.
bool available(int descriptors) {
    if (const auto free = freeDescriptors()) {
        errno = EMFILE;
        return *free >= descriptors;
    }
    return openable(descriptors);
}

std::string descriptorsSpent(int code) {
    if (code != EMFILE) {
        return std::strerror(code);
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::strerror(code);
    }
    return std::string(std::strerror(code)) + ": the process has reached its limit of " + limitText(limit.rlim_cur) +
           " descriptors (RLIMIT_NOFILE; the hard limit is " + limitText(limit.rlim_max) + ")";
}

} // namespace

zmq::context_t SocketBudget::sizedContext() {
    zmq::context_t context;
    // The most that ZeroMQ's poller supports, and beyond which the context's table of sockets
    // only costs memory (twelve bytes a socket).
    const int supported = context.get(zmq::ctxopt::socket_limit);
    int sockets = ZMQ_MAX_SOCKETS_DFLT;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        sockets = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= static_cast<rlim_t>(supported)
                      ? supported
                      : std::max(sockets, static_cast<int>(limit.rlim_max));
    }
    context.set(zmq::ctxopt::max_sockets, sockets);
    return context;
}

SocketBudget::SocketBudget(zmq::context_t& context) : m_sockets(context.get(zmq::ctxopt::max_sockets)) {}

SocketBudget::Claim::Claim(Claim&& other) noexcept
    : m_budget(other.m_budget), m_descriptors(other.m_descriptors), m_endpoint(std::move(other.m_endpoint)),
      m_connecting(other.m_connecting), m_far(other.m_far), m_refusal(std::move(other.m_refusal)) {
    other.m_budget = nullptr;
}

SocketBudget::Claim& SocketBudget::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        if (m_budget != nullptr) {
            m_budget->release(*this);
        }
        m_budget = other.m_budget;
        m_descriptors = other.m_descriptors;
        m_endpoint = std::move(other.m_endpoint);
        m_connecting = other.m_connecting;
        m_far = other.m_far;
        m_refusal = std::move(other.m_refusal);
        other.m_budget = nullptr;
    }
    return *this;
}

SocketBudget::Claim::~Claim() {
    if (m_budget != nullptr) {
        m_budget->release(*this);
    }
}

SocketBudget::Claim SocketBudget::claim(int sockets, const std::string& endpoint) {
    Claim claim;
    std::lock_guard<std::mutex> lock(m_mutex);
    int descriptors = sockets;
    if (!endpoint.empty()) {
        claim.m_endpoint = endpoint;
        claim.m_connecting = true;
        claim.m_far = ownEndpoint(endpoint, portOf(endpoint));
        descriptors += claim.m_far ? 2 : 1;
    }
    take(claim, descriptors);
    return claim;
}

SocketBudget::Claim SocketBudget::claimListening(int sockets, const std::string& endpoint) {
    Claim claim;
    std::lock_guard<std::mutex> lock(m_mutex);
    int descriptors = sockets;
    const std::string port = portOf(endpoint);
    const auto [first, last] = m_byPort.equal_range(port);
    for (auto it = first; it != last; ++it) {
        const Connection& connection = m_connections.at(it->second);
        descriptors += !connection.far && !connection.answered && reaches(endpoint, connection.endpoint) ? 1 : 0;
    }
    take(claim, descriptors);
    return claim;
}

void SocketBudget::take(Claim& claim, int descriptors) {
    if (!available(descriptors + m_claimed + m_uncounted + DESCRIPTOR_RESERVE)) {
        claim.m_refusal = descriptorsSpent(errno);
        return;
    }
    m_claimed += descriptors;
    claim.m_descriptors = descriptors;
    claim.m_budget = this;
}

void SocketBudget::release(Claim& claim) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_claimed -= claim.m_descriptors;
    claim.m_budget = nullptr;
}

std::uint64_t SocketBudget::keep(Claim& claim) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (claim.m_budget == nullptr || !claim.m_connecting) {
        return 0;
    }
    Connection connection{claim.m_endpoint, portOf(claim.m_endpoint)};
    // Its own listening socket may have come or gone since the claim.
    connection.far = ownEndpoint(connection.endpoint, connection.port);
    const int part = claim.m_far ? 2 : 1;
    m_claimed -= part;
    claim.m_descriptors -= part;
    claim.m_connecting = false;
    m_uncounted += uncounted(connection);
    const std::uint64_t id = ++m_next;
    m_byPort.emplace(connection.port, id);
    m_connections.emplace(id, std::move(connection));
    return id;
}

void SocketBudget::connectionEvent(std::uint64_t id, uint16_t event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        return;
    }
    Connection& connection = found->second;
    m_uncounted -= uncounted(connection);
    switch (event) {
    case ZMQ_EVENT_CONNECT_DELAYED:
    case ZMQ_EVENT_CONNECTED:
        connection.near = true;
        break;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        connection.near = true;
        connection.answered = true;
        break;
    case ZMQ_EVENT_DISCONNECTED:
    case ZMQ_EVENT_CONNECT_RETRIED:
        // Closed, and to be opened again.
        connection.near = false;
        connection.answered = false;
        break;
    default:
        break;
    }
    m_uncounted += uncounted(connection);
}

void SocketBudget::forget(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_connections.find(id);
    if (found == m_connections.end()) {
        return;
    }
    m_uncounted -= uncounted(found->second);
    const auto [first, last] = m_byPort.equal_range(found->second.port);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            m_byPort.erase(it);
            break;
        }
    }
    m_connections.erase(found);
}

void SocketBudget::listening(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string port = portOf(endpoint);
    m_listening.emplace(port, endpoint);
    recount(port);
}

void SocketBudget::released(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string port = portOf(endpoint);
    const auto [first, last] = m_listening.equal_range(port);
    for (auto it = first; it != last; ++it) {
        if (it->second == endpoint) {
            m_listening.erase(it);
            break;
        }
    }
    recount(port);
}

bool SocketBudget::ownEndpoint(const std::string& endpoint, const std::string& port) const {
    const auto [first, last] = m_listening.equal_range(port);
    return std::any_of(first, last, [&](const auto& bound) { return reaches(bound.second, endpoint); });
}

void SocketBudget::recount(const std::string& port) {
    const auto [first, last] = m_byPort.equal_range(port);
    for (auto it = first; it != last; ++it) {
        Connection& connection = m_connections.at(it->second);
        m_uncounted -= uncounted(connection);
        connection.far = ownEndpoint(connection.endpoint, port);
        m_uncounted += uncounted(connection);
    }
}

bool SocketBudget::anyFree() {
    const auto free = freeDescriptors();
    return !free || *free > 0;
}

std::string SocketBudget::cause(const zmq::error_t& error) const {
    if (error.num() != EMFILE) {
        return error.what();
    }
    // ZeroMQ says the same whether the process or the context has run out.
    if (!available(1)) {
        return descriptorsSpent(errno);
    }
    return std::string(error.what()) + ": the zpb runtime's ZeroMQ context holds the " + std::to_string(m_sockets) +
           " sockets it may (ZMQ_MAX_SOCKETS)";
}

} // namespace dov::kiv::zpb::detail::runtime

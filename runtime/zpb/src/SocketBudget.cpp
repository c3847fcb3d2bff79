#include "SocketBudget.hpp"

#include "RuntimeLimits.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {
namespace {

std::string limitText(rlim_t limit) {
    return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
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

bool SocketBudget::available(int descriptors) {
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

std::string SocketBudget::descriptorsSpent(int code) {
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

std::string SocketBudget::spent(int descriptors) const {
    if (available(descriptors + DESCRIPTOR_RESERVE)) {
        return {};
    }
    return descriptorsSpent(errno);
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

#include "AcceptShedding.hpp"

#include "RuntimeLimits.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// glibc's own name for clone(), which it exports as well. The thread sanitizer takes every call
// of clone() for a fork and sets its bookkeeping up anew in the child, which here shares the
// caller's memory, and with it that bookkeeping: called by this name, the child is left alone,
// as it leaves the sanitizer alone.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace dov::kiv::zpb::detail::runtime {
namespace {

// The connections taken in and closed at one socket, at most: more than a listening socket's
// queue holds.
constexpr int MAX_SHED = 2 * LISTEN_BACKLOG;

// The child's stack; it calls nothing but the system.
constexpr std::size_t STACK_SIZE = 64 * 1024;

struct Shedding {
    const int* listening;
    int* taken;
    std::size_t count;
};

// In the child, which runs on the caller's memory while the caller waits: only system calls,
// which touch nothing of the process but the descriptors, and no sanitizer's bookkeeping, which
// belongs to the waiting thread.
__attribute__((no_sanitize("address", "thread", "undefined"))) int shedInChild(void* argument) {
    const auto& shedding = *static_cast<const Shedding*>(argument);
    // Room in the child's table: a descriptor that is not one of those to shed, its copy closed.
    for (int spare = 0;; ++spare) {
        bool listening = false;
        for (std::size_t i = 0; i < shedding.count; ++i) {
            listening = listening || shedding.listening[i] == spare;
        }
        if (!listening) {
            syscall(SYS_close, spare);
            break;
        }
    }
    for (std::size_t i = 0; i < shedding.count; ++i) {
        int taken = 0;
        for (int n = 0; n < MAX_SHED; ++n) {
            const long connection =
                syscall(SYS_accept4, shedding.listening[i], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                break;
            }
            syscall(SYS_close, connection);
            ++taken;
        }
        shedding.taken[i] = taken;
    }
    return 0;
}

} // namespace

AcceptShedding::AcceptShedding() : m_stack(new char[STACK_SIZE]) {}

std::vector<int> AcceptShedding::shed(const std::vector<int>& listening) {
    std::vector<int> taken(listening.size(), 0);
    const Shedding shedding{listening.data(), taken.data(), listening.size()};
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The child starts with every signal blocked and never unblocks them: no handler of the
    // application runs on the memory it shares. It sends none when it ends (no SIGCHLD), so that
    // only its own wait below, not the application's wait for its children, reaps it.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    char* top = m_stack.get() + STACK_SIZE;
    const pid_t child = __clone(shedInChild, top, CLONE_VM | CLONE_VFORK, const_cast<Shedding*>(&shedding));
    const int code = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) {
        errno = code;
        return {};
    }
    int status = 0;
    while (::waitpid(child, &status, __WCLONE) < 0 && errno == EINTR) {
    }
    return taken;
}

} // namespace dov::kiv::zpb::detail::runtime

/*
 * Runs the rounds of a socket thread: other threads queue tasks or note client links and wake it
 * through an eventfd, and the thread runs the tasks and collects the sockets worth reading. A
 * round gathers entries from three sources, the descriptors epoll reports, the entries marked by
 * lookAgain and the links noted by callers, and hands out an entry once even if several name it.
 * Tasks and noted links cross threads under a mutex each, with atomic flags that can be read
 * without locking; the poll set itself is touched without a lock, by its own thread.
 */
#include "PollThread.hpp"

#include "RuntimeLogger.hpp"

#include <dov/kiv/KivException.hpp>

#include <log4cplus/loggingmacros.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dov::kiv::zpb::detail::runtime {
namespace {

// The events one wait takes at first; more once a wait fills them. Those left are taken in the
// next round: the descriptors stay readable until read.
constexpr std::size_t FIRST_EVENTS = 64;
// The array doubles from 64 up to this size, and does not shrink again.
constexpr std::size_t MOST_EVENTS = 4096;

} // namespace

PollThread::PollThread()
    : m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_epollFd(epoll_create1(EPOLL_CLOEXEC)), m_events(FIRST_EVENTS) {
    epoll_event wake{};
    wake.events = EPOLLIN;
    // A null pointer marks the wake descriptor among the events; the sockets' events carry their
    // Polled entry.
    wake.data.ptr = nullptr;
    if (m_wakeFd < 0 || m_epollFd < 0 || epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_wakeFd, &wake) != 0) {
        // Saved before the closes below, which may change errno. They are done here because the
        // destructor does not run for an object whose constructor throws.
        const int code = errno;
        if (m_wakeFd >= 0) {
            ::close(m_wakeFd);
        }
        if (m_epollFd >= 0) {
            ::close(m_epollFd);
        }
        throw KivException(std::string("Cannot create the zpb runtime's poll set: ") + std::strerror(code));
    }
}

PollThread::~PollThread() {
    ::close(m_epollFd);
    ::close(m_wakeFd);
}

void PollThread::post(std::function<void()> task, bool usesSockets) {
    // On its own thread the task runs before post returns, ahead of those still queued.
    if (onThread()) {
        guarded(task, "Runtime task");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_commandsMutex);
        m_commands.push_back(Command{std::move(task), usesSockets});
        // Set under the lock that runCommands holds while it empties the queue and clears the
        // flag, so a task queued afterwards is not left unannounced.
        m_posted.store(true);
    }
    wake();
}

bool PollThread::accepting() {
    std::lock_guard<std::mutex> lock(m_commandsMutex);
    return !m_stopping;
}

void PollThread::wake() {
    const uint64_t one = 1;
    // The eventfd adds up what is written, so three wakes before a round are taken in by one read.
    // A write fails for a full counter only when the descriptor is readable already, so the wake
    // is not lost.
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
}

void PollThread::stop() {
    {
        std::lock_guard<std::mutex> lock(m_commandsMutex);
        m_stopping = true;
    }
    wake();
}

void PollThread::finish(bool inside) {
    if (!thread.joinable()) {
        return;
    }
    // A runtime thread that joined here could wait for itself, or for a thread that is waiting for
    // it.
    if (inside) {
        thread.detach();
    } else {
        thread.join();
    }
}

bool PollThread::runCommands() {
    std::deque<Command> commands;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(m_commandsMutex);
        // Taken out whole, so that the tasks run without the lock and other threads can post
        // meanwhile. Tasks queued before the stop was seen still run in the call that returns
        // false.
        commands.swap(m_commands);
        m_posted.store(false);
        stopping = m_stopping;
    }
    bool usedSockets = false;
    for (auto& command : commands) {
        guarded(command.task, "Runtime command");
        usedSockets = usedSockets || command.usesSockets;
    }
    if (usedSockets) {
        lookAgainAll();
    }
    return !stopping;
}

void PollThread::take(const PolledPtr& polled, std::vector<PolledPtr>& ready) const {
    // The round number removes duplicates. It is raised before entries are taken, so a new entry,
    // at round 0, does not pass for one already taken.
    if (!polled->removed && polled->round != m_round) {
        polled->round = m_round;
        ready.push_back(polled);
    }
}

void PollThread::poll(std::chrono::milliseconds timeout, std::vector<PolledPtr>& ready) {
    ready.clear();
    closePending();
    ++m_round;
    // Told before the noted links are looked at: a caller that finds the thread awake leaves
    // its link to the next round, one that finds it sleeping wakes it when a reply waits.
    m_sleeping.store(true);
    // Marked entries and noted links have no descriptor to end the wait, so with either present
    // epoll is asked with a timeout of 0.
    const bool waiting = !m_looks.empty() || m_linksNoted.load();
    const int wait = waiting ? 0 : static_cast<int>(timeout.count());
    const int count = epoll_wait(m_epollFd, m_events.data(), static_cast<int>(m_events.size()), wait);
    m_sleeping.store(false);
    if (count < 0) {
        if (errno != EINTR) {
            LOG4CPLUS_ERROR(logger(), "Poll failed: code:" << errno << " msg:" << std::strerror(errno));
        }
        // The marked entries and noted links have not been touched yet and remain for the next
        // round.
        return;
    }
    for (int i = 0; i < count; ++i) {
        // The raw pointer is valid because m_polled owns the entry until remove has taken its
        // descriptor out of epoll.
        auto* polled = static_cast<Polled*>(m_events[static_cast<std::size_t>(i)].data.ptr);
        if (polled == nullptr) {
            uint64_t woken = 0;
            [[maybe_unused]] const auto read = ::read(m_wakeFd, &woken, sizeof woken);
        } else {
            take(polled->shared_from_this(), ready);
        }
    }
    if (static_cast<std::size_t>(count) == m_events.size() && m_events.size() < MOST_EVENTS) {
        m_events.resize(m_events.size() * 2);
    }
    m_looking.swap(m_looks);
    for (const auto& polled : m_looking) {
        // Cleared as the entry is taken, so that whoever reads it can mark it again for the
        // following round.
        polled->lookPending = false;
        take(polled, ready);
    }
    m_looking.clear();
    if (m_linksNoted.load()) {
        {
            std::lock_guard<std::mutex> lock(m_notedMutex);
            m_takenLinks.swap(m_noted);
            // Cleared under the lock noteLink holds to set it, so a link added after the swap
            // raises it again.
            m_linksNoted.store(false);
        }
        for (const auto& link : m_takenLinks) {
            // Cleared before the flags are read: a caller that sets one afterwards notes the
            // link again, for the next round.
            link->noted.store(false);
            const auto found = m_linked.find(link.get());
            // A link whose entry was removed meanwhile is dropped. The recheck flag is used up
            // here, whereas `outgoing` is only read.
            if (found != m_linked.end() && (link->recheck.exchange(false) || link->outgoing.load())) {
                take(found->second, ready);
            }
        }
        m_takenLinks.clear();
    }
}

// Keeps a task's exception from leaving the thread's function, which would end the process, and
// lets the tasks after it run.
void PollThread::guarded(const std::function<void()>& task, const char* what) {
    try {
        task();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), what << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), what << " failed with an unknown exception");
    }
}

std::string PollThread::add(const PolledPtr& polled) {
    epoll_event watched{};
    watched.events = EPOLLIN;
    watched.data.ptr = polled.get();
    if (epoll_ctl(m_epollFd, EPOLL_CTL_ADD, polled->descriptor, &watched) != 0) {
        const std::string failure = std::string("Cannot poll the socket: ") + std::strerror(errno);
        LOG4CPLUS_ERROR(logger(), failure);
        return failure;
    }
    // Entered only after epoll accepted the descriptor, so a failed add leaves the maps as they
    // were.
    m_polled[polled->socket.get()] = polled;
    if (polled->link) {
        m_linked[polled->link.get()] = polled;
    }
    lookAgain(polled);
    return {};
}

PolledPtr PollThread::find(const zmq::socket_t* socket) const {
    const auto found = m_polled.find(socket);
    return found != m_polled.end() ? found->second : nullptr;
}

void PollThread::remove(const PolledPtr& polled) {
    if (polled->removed) {
        return;
    }
    // Copies of the entry may still sit in m_looks; the flag makes take skip them and a second
    // remove return at once.
    polled->removed = true;
    // Before its socket is closed: the descriptor's number may be given to the next socket.
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, polled->descriptor, nullptr);
    // The comparison spares a newer entry registered under the same socket address.
    if (const auto found = m_polled.find(polled->socket.get()); found != m_polled.end() && found->second == polled) {
        m_polled.erase(found);
    }
    if (polled->link) {
        if (const auto found = m_linked.find(polled->link.get()); found != m_linked.end() && found->second == polled) {
            m_linked.erase(found);
        }
    }
}

void PollThread::lookAgain(const PolledPtr& polled) {
    // The flag keeps an entry in m_looks once, however often it is marked before the next round.
    if (!polled->lookPending && !polled->removed) {
        polled->lookPending = true;
        m_looks.push_back(polled);
    }
}

void PollThread::lookAgainAll() {
    for (const auto& [socket, polled] : m_polled) {
        lookAgain(polled);
    }
}

void PollThread::noteLink(const ClientLinkPtr& link) {
    // Until the thread clears the flag, further notes of the same link add nothing to the list.
    // The thread is not woken here; that is left to a caller who finds it sleeping.
    if (link->noted.exchange(true)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_notedMutex);
    m_noted.push_back(link);
    m_linksNoted.store(true);
}

void PollThread::closePending() {
    for (auto& socket : m_toClose) {
        socket->close();
    }
    m_toClose.clear();
}

void PollThread::closeAll() {
    for (const auto& [socket, entry] : m_polled) {
        // Makes a later remove of the entry do nothing, as its descriptor's number may by then
        // belong to something else.
        entry->removed = true;
        entry->socket->close();
    }
    m_polled.clear();
    m_linked.clear();
    m_looks.clear();
    closePending();
}

} // namespace dov::kiv::zpb::detail::runtime

#pragma once

#include "ClientLink.hpp"
#include "Sockets.hpp"

#include <dov/kiv/zpb/detail/EventsHandler.hpp>

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

// A socket in the poll set: either delivered to an entity's handler or read by the runtime.
// Made with make_shared: the poll round finds the entry of a descriptor through it.
struct Polled : std::enable_shared_from_this<Polled> {
    SocketPtr socket;
    // What the poll waits on: the socket's ZMQ_FD, which tells only that the socket has news
    // since someone last looked, not that input waits.
    int descriptor = -1;
    std::weak_ptr<EventsHandler> handler;
    // Reads what waits; false when it stopped with input left.
    std::function<bool()> onReadable;
    std::string clientIdentity;
    ClientLinkPtr link;
    bool removed = false;

    // Owned by the thread. Whether the entry is to be looked at in the next round whatever its
    // descriptor says (PollThread::lookAgain), and the last round that took it.
    bool lookPending = false;
    std::uint64_t round = 0;
};
using PolledPtr = std::shared_ptr<Polled>;

// One thread of the runtime: the sockets it polls and the tasks posted to it. Its poll set is
// owned by the thread (the rules: Core.hpp); post, wake, stop, accepting, noteLink and the flags
// may be used from any thread.
//
// The poll set is kept from round to round in the kernel (epoll, level-triggered on each socket's
// ZMQ_FD): a round costs what is ready, not what is polled, and adding or removing a socket
// touches that socket alone. Besides what the descriptors announce, a round takes the entries
// whose news a use of their socket took in, which would not be announced again: those marked by
// whoever used the socket (lookAgain), and the clients' links whose callers sent on them
// (noteLink).
class PollThread {
public:
    PollThread();
    ~PollThread();
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    bool onThread() const { return id.load() == std::this_thread::get_id(); }
    // Whether the thread is in, or about to enter, a poll that only its descriptors end.
    bool sleeping() const { return m_sleeping.load(); }

    // usesSockets: whether the task may use any of the thread's polled sockets (a server's reply
    // sent from a task of the application's), so that each of them is looked at again once the
    // tasks ran; the runtime's own tasks mark the sockets they use themselves, and cost the
    // thread no look at the others.
    void post(std::function<void()> task, bool usesSockets = false);

    // Whether tasks wait to be run; looked at between two deliveries of a busy socket.
    bool posted() const { return m_posted.load(); }

    // Whether a handler is reading one of the thread's sockets (the caller is inside it).
    bool handling() const { return m_handling > 0; }
    // Held while a handler reads.
    struct Handling {
        explicit Handling(PollThread& thread) : thread(thread) { ++thread.m_handling; }
        ~Handling() { --thread.m_handling; }
        Handling(const Handling&) = delete;
        Handling& operator=(const Handling&) = delete;
        PollThread& thread;
    };

    // Whether a task posted now will run: the thread has not been told to stop.
    bool accepting();

    void wake();

    void stop();

    // Joins the thread, or lets it end by itself when the caller is one of the runtime's
    // threads (`inside`), which this one may itself be waiting for.
    void finish(bool inside);

    // Runs the posted tasks; false once the thread is to stop.
    bool runCommands();

    // Waits up to `timeout` (forever when negative, not at all while input is known to wait)
    // and fills `ready` with the entries to look at, each once.
    void poll(std::chrono::milliseconds timeout, std::vector<PolledPtr>& ready);

    static void guarded(const std::function<void()>& task, const char* what);

    // Watches the entry's descriptor from now on and looks at it in the next round: input may
    // already wait. Why it cannot be watched, or nothing.
    std::string add(const PolledPtr& polled);

    PolledPtr find(const zmq::socket_t* socket) const;

    void remove(const PolledPtr& polled);

    // Input may wait that the entry's descriptor will not announce again (a use of the socket
    // took in its news, or a read stopped with input left): looked at in the next round.
    void lookAgain(const PolledPtr& polled);
    // Every entry, for a use of the thread's sockets that does not say which.
    void lookAgainAll();

    // A caller used the link's socket (`recheck`) or handed it requests (`outgoing`): its entry
    // is looked at in the next round. Any thread; caller sets the link's flag first.
    void noteLink(const ClientLinkPtr& link);

    // Sockets are closed between poll rounds, never under a handler that may still use them.
    void closeLater(const SocketPtr& socket) {
        if (socket) {
            m_toClose.push_back(socket);
        }
    }

    void closePending();

    // At the end of the thread: every polled socket closed.
    void closeAll();

    std::thread thread;
    std::atomic<std::thread::id> id{};

private:
    void take(const PolledPtr& polled, std::vector<PolledPtr>& ready) const;

    const int m_wakeFd;
    const int m_epollFd;
    std::atomic<bool> m_sleeping{false};
    std::mutex m_commandsMutex;
    struct Command {
        std::function<void()> task;
        bool usesSockets;
    };
    std::deque<Command> m_commands;
    std::atomic<bool> m_posted{false};
    bool m_stopping = false;
    // The links noted since the last round, and whether there are any.
    std::mutex m_notedMutex;
    std::vector<ClientLinkPtr> m_noted;
    std::atomic<bool> m_linksNoted{false};

    // Owned by the thread.
    int m_handling = 0;
    std::uint64_t m_round = 0;
    std::unordered_map<const zmq::socket_t*, PolledPtr> m_polled;
    std::unordered_map<const ClientLink*, PolledPtr> m_linked;
    std::vector<PolledPtr> m_looks;
    std::vector<PolledPtr> m_looking;
    std::vector<ClientLinkPtr> m_takenLinks;
    std::vector<epoll_event> m_events;
    std::vector<SocketPtr> m_toClose;
};

} // namespace dov::kiv::zpb::detail::runtime

#pragma once

#include "ClientLink.hpp"
#include "Sockets.hpp"

#include <dov/kiv/zpb/detail/EventsHandler.hpp>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

// A socket in the poll set: either delivered to an entity's handler or read by the runtime.
struct Polled {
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
    // Input may wait that the descriptor will not announce again: looked at in the next round
    // whatever the poll says. New sockets start so.
    bool unannounced = true;
};
using PolledPtr = std::shared_ptr<Polled>;

// One thread of the runtime: the sockets it polls and the tasks posted to it. Its poll set is
// owned by the thread (the rules: Core.hpp); post, wake, stop, accepting and the flags may be
// used from any thread.
class PollThread {
public:
    PollThread();
    ~PollThread();
    PollThread(const PollThread&) = delete;
    PollThread& operator=(const PollThread&) = delete;

    bool onThread() const { return id.load() == std::this_thread::get_id(); }
    // Whether the thread is in, or about to enter, a poll that only its descriptors end.
    bool sleeping() const { return m_sleeping.load(); }

    void post(std::function<void()> task);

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
    // and fills `ready` with the entries to look at.
    void poll(std::chrono::milliseconds timeout, std::vector<PolledPtr>& ready);

    static void guarded(const std::function<void()>& task, const char* what);

    void add(const PolledPtr& polled) { m_polled.push_back(polled); }

    PolledPtr find(const zmq::socket_t* socket) const;

    void remove(const PolledPtr& polled);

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
    const int m_wakeFd;
    std::atomic<bool> m_sleeping{false};
    std::mutex m_commandsMutex;
    std::deque<std::function<void()>> m_commands;
    std::atomic<bool> m_posted{false};
    bool m_stopping = false;

    // Owned by the thread.
    int m_handling = 0;
    std::vector<PolledPtr> m_polled;
    std::vector<PolledPtr> m_snapshot;
    std::vector<pollfd> m_items;
    std::vector<SocketPtr> m_toClose;
};

} // namespace dov::kiv::zpb::detail::runtime

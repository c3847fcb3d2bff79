#pragma once

#include <boost/thread/executors/loop_executor.hpp>
#include <boost/thread/executors/work.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace dov::kiv::zpb::detail::rr {

// The executor on which a client's asynchronous calls end (replies decoded, futures completed),
// one task at a time on the client thread. Once closed it no longer queues: a task that comes
// too late (a command racing with close) runs on the thread that submits it instead, so that
// no command future stays pending for ever.
class ClientLoop {
public:
    using work = boost::executors::work;

    void submit(work&& closure) {
        try {
            m_executor.submit(std::move(closure));
            return;
        } catch (const boost::sync_queue_is_closed&) {
        }
        closure();
    }
    template <typename Closure>
    void submit(Closure&& closure) {
        submit(work(std::forward<Closure>(closure)));
    }

    void close() { m_executor.close(); }

    // Runs queued closures until the loop is closed, then those still queued.
    void loop() {
        m_thread.store(std::this_thread::get_id());
        m_executor.loop();
    }

    // Whether the caller is the thread that runs the loop.
    bool onThread() const { return m_thread.load() == std::this_thread::get_id(); }

private:
    boost::executors::loop_executor m_executor;
    std::atomic<std::thread::id> m_thread{};
};

} // namespace dov::kiv::zpb::detail::rr

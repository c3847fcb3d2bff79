#pragma once

#include <boost/thread/executors/work.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace dov::kiv::zpb::detail::rr {

// Executor of the zpb server's reply continuations. It has no threads of its own: closures
// submitted on the owner thread (the runtime's serving thread) run at once, others are queued
// and the notifier asks the owner thread to run them with try_executing_one. A closure that
// throws is logged and dropped. Usable with boost::executors::executor_ref.
class ServingExecutor {
public:
    using work = boost::executors::work;

    explicit ServingExecutor(std::function<void()> notifier = {});
    ServingExecutor(const ServingExecutor&) = delete;
    ServingExecutor& operator=(const ServingExecutor&) = delete;

    // The calling thread becomes the owner thread.
    void setOwnerThread();
    void setNotifier(std::function<void()> notifier);

    // Drops the queued closures; closures submitted later are dropped with a warning.
    void close();
    bool closed();

    void submit(work&& closure);
    template <typename Closure>
    void submit(Closure&& closure) {
        submit(work(std::forward<Closure>(closure)));
    }

    // Runs one queued closure; false when none was queued.
    bool try_executing_one();

private:
    void run(work& closure);

    std::mutex m_mutex;
    std::deque<work> m_queue;
    bool m_closed = false;
    std::thread::id m_owner;
    std::function<void()> m_notifier;
};

} // namespace dov::kiv::zpb::detail::rr

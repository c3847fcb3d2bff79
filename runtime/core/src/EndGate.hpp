#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dov::kiv::util::detail {

// The way of the process's threads into what the exit handlers are about to destroy: open
// until the process's end closes it, from an exit handler that runs before that teardown. A
// thread that comes once it is closed is refused; the close waits, up to a bound, for those
// already inside, but not for the closing thread's own passes (it may end the process from
// inside one). Lives as long as the process: threads may still knock while the exit handlers
// run. One gate per Purpose, which keeps the passes of each thread apart.
template <typename Purpose>
class EndGate {
public:
    // Whether the caller may go in; one that may must leave() again.
    bool enter() noexcept {
        m_inside.fetch_add(1);
        if (m_closed.load()) {
            out();
            return false;
        }
        ++t_passes;
        return true;
    }

    void leave() noexcept {
        --t_passes;
        out();
    }

    bool closed() const noexcept { return m_closed.load(); }

    // In a forked child, which has only the thread that forked: the passes of the parent's
    // other threads are not the child's to wait for.
    void forked() noexcept { m_inside.store(t_passes); }

    // Refuses every later caller and waits up to `bound` for the others inside to leave; a
    // second close does nothing.
    void close(std::chrono::steady_clock::duration bound) noexcept {
        if (m_closed.exchange(true)) {
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_left.wait_for(lock, bound, [this] { return m_inside.load() == t_passes; });
    }

private:
    void out() noexcept {
        if (m_inside.fetch_sub(1) == 1 && m_closed.load()) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_left.notify_all();
        }
    }

    std::atomic<int> m_inside{0};
    std::atomic<bool> m_closed{false};
    std::mutex m_mutex;
    std::condition_variable m_left;
    // The passes of this gate that the calling thread holds.
    static inline thread_local int t_passes = 0;
};

} // namespace dov::kiv::util::detail

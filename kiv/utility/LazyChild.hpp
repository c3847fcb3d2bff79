#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace dov::kiv {

// The child entity of a nested member, made on first use and then kept, never replaced. An
// entity whose nested members nobody asks for (a received sample that is only counted or
// passed on) costs no child at all.
//
// Getters of one entity may run on several threads at once (a most-recent value is handed to
// every reader that asks): they only read, and making the child is the one write they share.
// Only one of them makes it; the others wait for it and then hand out the same child.
template <typename Child>
class LazyChild {
public:
    LazyChild() noexcept = default;

    LazyChild(LazyChild&& other) noexcept
        : m_state(other.m_state.exchange(NONE, std::memory_order_acquire)), m_child(std::move(other.m_child)) {}

    LazyChild& operator=(LazyChild&& other) noexcept {
        if (this != &other) {
            m_child = std::move(other.m_child);
            m_state.store(other.m_state.exchange(NONE, std::memory_order_acquire), std::memory_order_release);
        }
        return *this;
    }

    ~LazyChild() = default;

    LazyChild(const LazyChild&) = delete;
    LazyChild& operator=(const LazyChild&) = delete;

    // The child; when there is none yet, the one `make` returns (a std::shared_ptr<Child>).
    // What `make` throws passes through and leaves no child.
    template <typename Make>
    const std::shared_ptr<Child>& get(Make&& make) const {
        if (m_state.load(std::memory_order_acquire) != MADE) {
            makeOnce(std::forward<Make>(make));
        }
        return m_child;
    }

    // The child if it has been made, else none; makes nothing.
    std::shared_ptr<Child> made() const noexcept {
        return m_state.load(std::memory_order_acquire) == MADE ? m_child : nullptr;
    }

private:
    enum State : int { NONE, MAKING, MADE };

    template <typename Make>
    void makeOnce(Make&& make) const {
        int expected = NONE;
        while (!m_state.compare_exchange_weak(expected, MAKING, std::memory_order_acquire)) {
            if (expected == MADE) {
                return;
            }
            // Another thread is making the child: making one allocates and returns at once.
            expected = NONE;
            std::this_thread::yield();
        }
        try {
            m_child = make();
        } catch (...) {
            m_state.store(NONE, std::memory_order_release);
            throw;
        }
        m_state.store(MADE, std::memory_order_release);
    }

    mutable std::atomic<int> m_state{NONE};
    mutable std::shared_ptr<Child> m_child;
};

} // namespace dov::kiv

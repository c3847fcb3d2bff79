#pragma once

#include <functional>
#include <utility>

namespace dov::kiv::rr {

// Keeps a connection listener registered for as long as the handle lives: the action given
// at construction (which removes the listener) runs once, when the last owner lets go.
//
// [[nodiscard]]: a handle that is not kept dies at the end of the statement and removes the
// listener at once, so every function returning one warns when its result is dropped.
class [[nodiscard]] ListenerRegistration {
public:
    ListenerRegistration() = default;
    explicit ListenerRegistration(std::function<void()> unregister)
        : m_unregister(std::move(unregister)) {}

    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;

    ListenerRegistration(ListenerRegistration&& other) noexcept
        : m_unregister(std::exchange(other.m_unregister, nullptr)) {}

    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept {
        if (this != &other) {
            release();
            m_unregister = std::exchange(other.m_unregister, nullptr);
        }
        return *this;
    }

    ~ListenerRegistration() { release(); }

    // Whether this handle still holds a registration.
    explicit operator bool() const noexcept { return static_cast<bool>(m_unregister); }

private:
    void release() noexcept {
        if (auto action = std::exchange(m_unregister, nullptr)) {
            try {
                action();
            } catch (...) {
                // Dropping a registration happens in destructors; a failing removal must
                // not take the process down.
            }
        }
    }

    std::function<void()> m_unregister;
};

} // namespace dov::kiv::rr

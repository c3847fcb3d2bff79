#pragma once

#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zmq {
class socket_t;
}

namespace dov::kiv::zpb::detail {

// An entity's registration with the runtime as the entity sees it: the last registration event
// the runtime delivered on its poller thread, with the socket that came with it, and the wait
// for such an event on the thread that registers or unregisters.
class Registration {
public:
    // From the entity's events(), on the poller thread.
    void registered(const std::shared_ptr<zmq::socket_t>& socket) { store(socket, REGISTERED); }
    void unregistered() { store(nullptr, UNREGISTERED); }

    // Whether `event` is the last event delivered, waiting up to `timeout` for it (less once the
    // process is ending, see util::ProcessEnd).
    bool waitFor(ZpbKivEvent event, std::chrono::milliseconds timeout) {
        return waitUntil(event, util::ProcessEnd::waitUntil(timeout));
    }

    // The same until `deadline`.
    bool waitUntil(ZpbKivEvent event, const util::Deadline& deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return deadline.waitOn(m_condition, lock, [this, event] { return m_lastEvent == event; });
    }

    // The first event delivered, waiting up to `timeout` for one (as above); NO_EVENT when none
    // came.
    ZpbKivEvent waitForAny(std::chrono::milliseconds timeout) { return waitForAny(util::ProcessEnd::waitUntil(timeout)); }

    // The same until `deadline`.
    ZpbKivEvent waitForAny(const util::Deadline& deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        deadline.waitOn(m_condition, lock, [this] { return m_lastEvent != NO_EVENT; });
        return m_lastEvent;
    }

    // The socket the registration came with; empty before it and once it is withdrawn.
    std::shared_ptr<zmq::socket_t> socket() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_socket;
    }

private:
    void store(const std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_socket = socket;
            m_lastEvent = event;
        }
        m_condition.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    ZpbKivEvent m_lastEvent = NO_EVENT;
    std::shared_ptr<zmq::socket_t> m_socket;
};

} // namespace dov::kiv::zpb::detail

#pragma once

#include <Patience.hpp>

#include <dov/kiv/zpb/detail/EventsHandler.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <zmq.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace runtime_test {

using dov::kiv::zpb::detail::EventsHandler;
using dov::kiv::zpb::detail::ZpbKivEvent;
using namespace std::chrono_literals;

// Every test runs in a network namespace of its own, so its ports are fixed; they lie below
// the kernel's range for client ports, which therefore never take one of them first.
inline int testPort(int offset = 0) {
    return 20000 + offset;
}

// Records the events it receives; on POLLER_READABLE it reads one whole message, and answers
// false, recording nothing, when none waits.
class Recorder : public EventsHandler {
public:
    using Hook = std::function<void(Recorder&, std::shared_ptr<zmq::socket_t>&, ZpbKivEvent)>;

    bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) override {
        if (event == dov::kiv::zpb::detail::POLLER_READABLE && socket) {
            std::vector<std::string> frames(1);
            if (!dov::kiv::zpb::detail::readFirstFrame(*socket, frames[0])) {
                return false;
            }
            while (dov::kiv::zpb::detail::getSocketHasRcvMore(*socket)) {
                frames.push_back(dov::kiv::zpb::detail::readFrame(*socket));
            }
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(std::move(frames));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(event);
            if (event == dov::kiv::zpb::detail::REGISTERED) {
                this->socket = socket;
            }
        }
        condition.notify_all();
        if (hook) {
            hook(*this, socket, event);
        }
        return true;
    }

    // Both waits only catch a hang: what they wait for comes, so their bound grows where the
    // build runs slower.
    bool waitFor(ZpbKivEvent event, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, vorn_test::patient(timeout), [&] { return countLocked(event) > 0; });
    }

    bool waitForMessages(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, vorn_test::patient(timeout), [&] { return messages.size() >= n; });
    }

    std::size_t count(ZpbKivEvent event) {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(event);
    }

    std::vector<std::vector<std::string>> takeMessages() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::vector<std::string>> out(messages.begin(), messages.end());
        messages.clear();
        return out;
    }

    std::weak_ptr<EventsHandler> weak(const std::shared_ptr<Recorder>& self) { return self; }

    Hook hook;
    std::shared_ptr<zmq::socket_t> socket;

private:
    std::size_t countLocked(ZpbKivEvent event) const {
        std::size_t n = 0;
        for (auto e : received) {
            n += e == event ? 1 : 0;
        }
        return n;
    }

    std::mutex mutex;
    std::condition_variable condition;
    std::vector<ZpbKivEvent> received;
    std::deque<std::vector<std::string>> messages;
};

inline void sendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool last = i + 1 == frames.size();
        socket.send(zmq::buffer(frames[i]), last ? zmq::send_flags::dontwait
                                                 : zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    }
}

} // namespace runtime_test

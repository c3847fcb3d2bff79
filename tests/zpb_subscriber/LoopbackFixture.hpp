#pragma once

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Publishers and subscribers made through QemFactory, so through the binding library's entry
// points and the real runtime, on TCP loopback. Every test binds its own port, since the tests
// of one build may run side by side.
namespace zpbsubscribertest {

inline std::string loopbackUri(int port, const std::string& topic) {
    return "zpb.ps://127.0.0.1:" + std::to_string(port) + topic;
}

// Waits up to `limit` for `done`, checking every few milliseconds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A subscription reaches the publishing side some time after the subscriber connects, and
// what is published before that is lost. Publishes `sample` until the subscriber has received
// one, then empties its queue, so that the test starts on a working path.
template <typename T>
void warmUp(dov::kiv::ps::Publisher<T>& publisher, dov::kiv::ps::Subscriber<T>& subscriber, const T& sample) {
    const bool arrived = eventually([&] {
        publisher.publish(sample, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !subscriber.read(0).empty();
    });
    ASSERT_TRUE(arrived) << "nothing arrived on the subscription";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)subscriber.read(0);
}

} // namespace zpbsubscribertest

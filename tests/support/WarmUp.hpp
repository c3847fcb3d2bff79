#pragma once

#include <Patience.hpp>

#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace vorn_test {

// A subscription reaches the publishing side some time after the subscriber connects, and
// what is published before that is lost. Publishes `sample`, each time under a source time of
// its own, until the subscriber has received one; from then on the path works and keeps the
// order, so once the last one published has been taken no warm-up sample is left to arrive
// among the test's own.
template <typename T>
void warmUp(dov::kiv::ps::Publisher<T>& publisher, dov::kiv::ps::Subscriber<T>& subscriber, const T& sample) {
    // Stamped now, and at least a millisecond after the one before: distinct, and fresh for any
    // age bound of the subscriber however long the connection takes.
    double last = 0;
    bool arrived = false;
    bool lastTaken = false;
    const bool taken = eventually([&] {
        if (!arrived) {
            const double now =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            last = std::max(now, last + 0.001);
            publisher.publish(last, sample, std::chrono::milliseconds(1000));
        }
        std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>> events;
        subscriber.readDataEvents(dov::kiv::ps::DataEventFilter<T>(), events, 0, std::chrono::milliseconds(20));
        for (const auto& event : events) {
            arrived = true;
            lastTaken = lastTaken || event->getSourceTimestamp() == last;
        }
        return lastTaken;
    });
    ASSERT_TRUE(taken) << (arrived ? "the last warm-up sample did not arrive" : "nothing arrived on the subscription");
}

// The same for a most-recent-value subscriber beside the subscriber: each connects on its own,
// carried by an I/O thread of its own, so that one being warmed up says nothing of the other.
// Publishes until the most-recent-value subscriber holds a sample, then warms the subscriber up,
// which takes what those samples left in its queue.
template <typename T>
void warmUp(dov::kiv::ps::Publisher<T>& publisher, dov::kiv::ps::MrvSubscriber<T>& latest,
            dov::kiv::ps::Subscriber<T>& subscriber, const T& sample) {
    double last = 0;
    const bool held = eventually([&] {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        last = std::max(now, last + 0.001);
        publisher.publish(last, sample, std::chrono::milliseconds(1000));
        return !latest.readMostRecent(std::chrono::milliseconds(20)).empty();
    });
    ASSERT_TRUE(held) << "nothing arrived on the most-recent-value subscriber";
    warmUp(publisher, subscriber, sample);
}

} // namespace vorn_test

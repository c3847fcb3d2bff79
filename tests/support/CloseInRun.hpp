#pragma once

// A close made from a callback while more deliveries wait in the same run, for every binding
// through the one Subscriber interface: whatever the callback closes (its subscriber, through
// the application's object or the reference the callback receives, its own subscription, or
// the other subscription of the same subscriber), no callback of what it closed starts once
// the close has returned, neither in the run under way nor in a later one.
//
// A binding's scene (Scene) offers:
//   using Type                                the sample type;
//   dov::kiv::ps::Subscriber<Type>& subscriber()   the application's subscriber;
//   void queue(int count)                     `count` samples waiting to be delivered together;
//   void deliver(RunKind, std::function<bool()> started)
//                                             hands what waits to the callbacks in one run
//                                             (for Poll: one poll) and returns once it is over,
//                                             `started` telling when a callback has run;
//   DataEventFilter<Type> first(), rest()     disjoint filters of the first queued sample and
//                                             of the others.

#include <Patience.hpp>

#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace vorn_test {

enum class RunKind { Async, Notifier, Poll };

enum class RunClose {
    Subscriber,          // the application's subscriber object
    ReceivedSubscriber,  // the subscriber the callback receives
    OwnSubscription,
    // Two subscriptions, of the first queued sample and of the others:
    SubscriberFromEither, // the first callback of either closes the subscriber
    EachOther,            // each callback closes the other subscription
};

struct CloseInRunCase {
    const char* name;
    RunKind kind;
    RunClose close;
};

inline std::ostream& operator<<(std::ostream& out, const CloseInRunCase& c) { return out << c.name; }

inline const CloseInRunCase CLOSE_IN_RUN_CASES[] = {
    {"AsyncClosesTheSubscriber", RunKind::Async, RunClose::Subscriber},
    {"AsyncClosesTheSubscriberItReceived", RunKind::Async, RunClose::ReceivedSubscriber},
    {"AsyncClosesItsSubscription", RunKind::Async, RunClose::OwnSubscription},
    {"AsyncOfEitherSubscriptionClosesTheSubscriber", RunKind::Async, RunClose::SubscriberFromEither},
    {"AsyncClosesTheOtherSubscription", RunKind::Async, RunClose::EachOther},
    {"NotifierClosesTheSubscriber", RunKind::Notifier, RunClose::Subscriber},
    {"NotifierClosesTheSubscriberItReceived", RunKind::Notifier, RunClose::ReceivedSubscriber},
    {"NotifierClosesItsSubscription", RunKind::Notifier, RunClose::OwnSubscription},
    {"NotifierOfEitherSubscriptionClosesTheSubscriber", RunKind::Notifier, RunClose::SubscriberFromEither},
    {"PollClosesTheSubscriber", RunKind::Poll, RunClose::Subscriber},
    {"PollClosesTheSubscriberItReceived", RunKind::Poll, RunClose::ReceivedSubscriber},
    {"PollClosesItsSubscription", RunKind::Poll, RunClose::OwnSubscription},
    {"PollOfEitherSubscriptionClosesTheSubscriber", RunKind::Poll, RunClose::SubscriberFromEither},
    {"PollClosesTheOtherSubscription", RunKind::Poll, RunClose::EachOther},
};

inline std::string closeInRunName(const ::testing::TestParamInfo<CloseInRunCase>& info) { return info.param.name; }

// Three samples wait together; the first callback closes. Then, for the asynchronous kinds, two
// more samples come in a run of their own.
template <typename Scene>
void expectNoCallbackAfterCloseInRun(Scene& scene, const CloseInRunCase& c) {
    using T = typename Scene::Type;
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    const bool two = c.close == RunClose::SubscriberFromEither || c.close == RunClose::EachOther;
    std::unique_ptr<dov::kiv::ps::Subscription> handles[2];
    std::atomic<int> calls[2] = {0, 0};
    std::atomic<int> late{0};
    std::atomic<bool> subscriberClosed{false};
    std::atomic<bool> subscriptionClosed[2] = {false, false};
    // A binding may hand the waiting samples over as soon as the first subscription is made;
    // its callbacks wait until all are.
    std::atomic<bool> subscribed{false};
    const auto act = [&](int i, Subscriber& received) {
        EXPECT_TRUE(eventually([&] { return subscribed.load(); })) << "the subscriptions were not made";
        if (subscriberClosed || subscriptionClosed[i]) {
            ++late;
        }
        // Counted once the close is done, so that whoever sees the count sees the close too.
        struct Counted {
            std::atomic<int>& count;
            ~Counted() { ++count; }
        } counted{calls[i]};
        switch (c.close) {
        case RunClose::Subscriber:
        case RunClose::SubscriberFromEither:
            if (!subscriberClosed) {
                scene.subscriber().close();
                subscriberClosed = true;
            }
            break;
        case RunClose::ReceivedSubscriber:
            if (!subscriberClosed) {
                received.close();
                subscriberClosed = true;
            }
            break;
        case RunClose::OwnSubscription:
        case RunClose::EachOther: {
            const int closing = c.close == RunClose::OwnSubscription ? i : 1 - i;
            handles[closing]->close();
            subscriptionClosed[closing] = true;
            break;
        }
        }
    };
    const auto subscribe = [&](int i, const dov::kiv::ps::DataEventFilter<T>& filter) {
        Subscriber& subscriber = scene.subscriber();
        const auto onEvent = [&act, i](Subscriber& received, const dov::kiv::ps::DataEvent<T>&) { act(i, received); };
        switch (c.kind) {
        case RunKind::Async:
            handles[i] = subscriber.subscribeAsync(filter, onEvent);
            break;
        case RunKind::Notifier:
            handles[i] = subscriber.subscribeAsync(
                filter, std::function<void(Subscriber&)>([&act, i](Subscriber& received) { act(i, received); }));
            break;
        case RunKind::Poll:
            handles[i] = subscriber.subscribe(filter, onEvent);
            break;
        }
    };

    scene.queue(3);
    if (two) {
        subscribe(0, scene.first());
        subscribe(1, scene.rest());
    } else {
        subscribe(0, dov::kiv::ps::DataEventFilter<T>());
    }
    subscribed = true;
    scene.deliver(c.kind, [&] { return calls[0] + calls[1] > 0; });
    const int ran[2] = {calls[0], calls[1]};
    if (c.close == RunClose::EachOther) {
        EXPECT_TRUE((ran[0] == 0) != (ran[1] == 0))
            << "callbacks of the two subscriptions: " << ran[0] << ", " << ran[1];
    } else {
        EXPECT_EQ(ran[0] + ran[1], 1) << "callbacks of the three samples waiting together";
    }
    if (c.kind != RunKind::Poll) {
        scene.queue(2);
        scene.deliver(c.kind, [] { return true; });
        if (c.close != RunClose::EachOther) {
            EXPECT_EQ(calls[0] + calls[1], ran[0] + ran[1]) << "callbacks of a later run";
        }
    }
    EXPECT_EQ(late.load(), 0) << "callbacks that started after their close had returned";
    for (auto& handle : handles) {
        if (handle) {
            handle->close();
        }
    }
}

} // namespace vorn_test

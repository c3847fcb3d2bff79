/*
 * Exercises poll, which takes queued and arriving events that match a subscription and hands them
 * to its callback until a count is reached or the time is up. Most tests subscribe, feed the
 * engine with deliver, poll, and then compare what the callback saw with what a read still finds,
 * since each event must end up in exactly one of the two. A count of 0 sets no limit. Tests that
 * depend on timing use an EngineProbe, whose beforeWait hook runs code just as the poll is about
 * to wait.
 */
#include "EngineFixture.hpp"

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <stdexcept>
#include <thread>

namespace queue_test {
namespace {

using Clock = std::chrono::steady_clock;
using Callback = std::function<void(Subscriber<Reading>&, const DataEvent<Reading>&)>;

class Poll : public RecordingEngine {
protected:
    // A subscription that records the values it receives.
    std::unique_ptr<dov::kiv::ps::Subscription> record(const DataEventFilter<Reading>& filter) {
        // What this listener receives is read back through receivedValues.
        return engine->subscribe(filter, recordingListener());
    }
};

TEST_F(Poll, ZeroTimeoutDeliversTheMatchingQueuedEventsAndLeavesTheOthers) {
    deliver(*engine, 1);
    deliver(*engine, 2);
    deliver(*engine, 3);
    // Value 1 creates the instance and so is not an update; only 2 and 3 match and 1 has to stay
    // queued.
    auto subscription = record(updatesOnly());
    // Subscribing alone delivers nothing; queued events wait for a poll.
    EXPECT_TRUE(receivedValues().empty());
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 2U);
    EXPECT_EQ(receivedValues(), (std::vector<int>{2, 3}));
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

TEST_F(Poll, EnoughQueuedEventsReturnAtOnceWhateverTheTimeout) {
    for (int value = 1; value <= 5; ++value) {
        deliver(*engine, value);
    }
    auto subscription = record(DataEventFilter<Reading>());
    const auto start = Clock::now();
    // Two matching events are already queued, so the ten seconds are never used, and the count
    // also stops the poll from taking 3, 4 and 5.
    EXPECT_EQ(engine->poll(2, milliseconds(10000)), 2U);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(receivedValues(), (std::vector<int>{1, 2}));
    EXPECT_EQ(readAll(*engine), (std::vector<int>{3, 4, 5}));
}

TEST_F(Poll, DeliversArrivingEventsUntilItsCount) {
    auto subscription = record(DataEventFilter<Reading>());
    std::thread producer([this] {
        for (int value = 1; value <= 3; ++value) {
            // The pauses let the events come in one by one while the poll is waiting.
            std::this_thread::sleep_for(milliseconds(20));
            deliver(*engine, value);
        }
    });
    EXPECT_EQ(engine->poll(2, milliseconds(10000)), 2U);
    // The poll may return before 3 has been delivered, so the producer must finish before the
    // queue is compared.
    producer.join();
    EXPECT_EQ(receivedValues(), (std::vector<int>{1, 2}));
    EXPECT_EQ(readAll(*engine), std::vector<int>{3});
}

TEST_F(Poll, WithoutSubscriptionWaitsItsTimeAndLeavesEverythingQueued) {
    deliver(*engine, 1);
    std::thread producer([this] {
        std::this_thread::sleep_for(milliseconds(20));
        deliver(*engine, 2);
    });
    const auto start = Clock::now();
    // The arrival after about 20 ms matches no subscription, so it neither ends the wait nor
    // leaves the queue.
    EXPECT_EQ(engine->poll(0, milliseconds(200)), 0U);
    // The bound lies 10 ms below the timeout to leave room for timer inaccuracy.
    EXPECT_GE(Clock::now() - start, milliseconds(190));
    producer.join();
    EXPECT_EQ(readAll(*engine), (std::vector<int>{1, 2}));
}

TEST_F(Poll, CallbackReceivesTheEngineAsItsSubscriber) {
    Subscriber<Reading>* seen = nullptr;
    auto subscription = engine->subscribe(DataEventFilter<Reading>(),
                                          [&](Subscriber<Reading>& subscriber, const DataEvent<Reading>&) {
                                              seen = &subscriber;
                                          });
    deliver(*engine, 1);
    ASSERT_EQ(engine->poll(0, milliseconds(0)), 1U);
    // The cast converts the engine pointer to its base type, so the same subscriber object is
    // compared on both sides.
    EXPECT_EQ(seen, static_cast<Subscriber<Reading>*>(engine.get()));
}

TEST_F(Poll, ThrowingCallbackStillCountsIsReportedAndPollGoesOn) {
    int calls = 0;
    auto subscription = engine->subscribe(DataEventFilter<Reading>(),
                                          [&](Subscriber<Reading>&, const DataEvent<Reading>&) {
                                              ++calls;
                                              throw std::runtime_error("bad sample");
                                          });
    deliver(*engine, 1);
    deliver(*engine, 2);
    ::testing::internal::CaptureStderr();
    // A callback that throws has still used up its event: both count, the exception does not leave
    // poll, and the second event is delivered after the first has failed.
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 2U);
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 2);
    EXPECT_NE(report.find("bad sample"), std::string::npos);
    EXPECT_TRUE(engine->read(0).empty());
}

TEST_F(Poll, EmptyCallbackCountsAsDelivered) {
    // Calling an empty std::function throws std::bad_function_call, so this event takes the same
    // path as one whose callback throws: it counts and is gone from the queue.
    auto subscription = engine->subscribe(DataEventFilter<Reading>(), Callback());
    deliver(*engine, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 1U);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(engine->read(0).empty());
}

// A poll whose time runs out while it still holds events it took gives them back. 1 arrives
// once the poll waits; 2 and 3 arrive while the callback of 1 runs, which returns only after
// the poll's time is up.
TEST_F(Poll, EventsPendingAtTheEndStayQueuedForTheNextRead) {
    auto probe = std::make_shared<EngineProbe<Reading, ReadingImpl>>(QosList{});
    deliver(*probe, 0); // a new instance: not an update, so it stays queued
    Clock::time_point waiting;
    auto subscription = probe->subscribe(updatesOnly(), [&](Subscriber<Reading>&, const DataEvent<Reading>& event) {
        if (event.getData()->getValue() == 1) {
            deliver(*probe, 2);
            deliver(*probe, 3);
            // The poll's limit is 150 ms and this sleeps until 250 ms after the wait began, so the
            // time is surely up when the callback returns with 2 and 3 still pending.
            std::this_thread::sleep_until(waiting + milliseconds(250));
        }
    });
    // The hook runs after the poll has found no match in the queue, which makes 1 an arriving
    // event and gives the callback a start time to reckon from.
    probe->core().beforeWait = [&] {
        waiting = Clock::now();
        deliver(*probe, 1);
    };
    EXPECT_EQ(probe->poll(0, milliseconds(150)), 1U);
    // 0 never matched, while 2 and 3 were given back; they must come out in their order of
    // arrival.
    EXPECT_EQ(readAll(*probe), (std::vector<int>{0, 2, 3}));
}

// The time-out bounds the whole poll, the callbacks of events queued before it included; those
// it leaves undelivered are delivered by the next poll, in their order.
TEST_F(Poll, TimeoutBoundsTheCallbacksOfTheQueuedEventsToo) {
    std::vector<int> seen;
    auto subscription = engine->subscribe(DataEventFilter<Reading>(), [&](Subscriber<Reading>&, const DataEvent<Reading>& event) {
        seen.push_back(event.getData()->getValue());
        // All 50 callbacks would need at least 1000 ms, so a limit of 100 ms lets only about five
        // of them run.
        std::this_thread::sleep_for(milliseconds(20));
    });
    for (int value = 0; value < 50; ++value) {
        deliver(*engine, value);
    }
    const auto start = Clock::now();
    const std::size_t first = engine->poll(0, milliseconds(100));
    // 600 ms lies well above the timeout and well below the full second, which tells a bounded
    // poll from an unbounded one even on a slow machine.
    EXPECT_LT(Clock::now() - start, milliseconds(600));
    EXPECT_GE(first, 1U);
    EXPECT_LT(first, 50U);
    // A zero timeout does not cut off events that are already queued: if the first poll delivered
    // 5, this one delivers the other 45, however long their callbacks take.
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 50U - first);
    std::vector<int> all(50);
    std::iota(all.begin(), all.end(), 0);
    // The full sequence from 0 to 49 shows that nothing was lost, repeated or reordered between
    // the two polls.
    EXPECT_EQ(seen, all);
}

TEST_F(Poll, CountReachedAroundTheStartOfTheWaitReturnsAtOnce) {
    auto subscription = record(DataEventFilter<Reading>());
    for (int round = 0; round < 300; ++round) {
        // The producer races with the poll, so over the rounds the event can land before, during
        // or after the check that precedes the wait. A missed wake-up would show as a poll lasting
        // the full five seconds.
        std::thread producer([this] { deliver(*engine, 7); });
        const auto start = Clock::now();
        const auto count = engine->poll(1, milliseconds(5000));
        const auto elapsed = Clock::now() - start;
        // Join before the assertions: a failing ASSERT leaves the function, and destroying a
        // thread that is still joinable ends the program.
        producer.join();
        ASSERT_EQ(count, 1U) << "round " << round;
        ASSERT_LT(elapsed, std::chrono::seconds(2)) << "round " << round;
    }
    EXPECT_TRUE(engine->read(0).empty());
}

TEST(PollRace, CountReachedBeforeTheWaitBeginsReturnsAtOnce) {
    auto engine = std::make_shared<EngineProbe<Reading, ReadingImpl>>(QosList{});
    int calls = 0;
    auto subscription = engine->subscribe(DataEventFilter<Reading>(),
                                          [&](Subscriber<Reading>&, const DataEvent<Reading>&) { ++calls; });
    // The join ensures the event is in before the wait begins, so its notification finds nobody
    // waiting. The poll must therefore notice the reached count itself and not rely on being
    // woken.
    engine->core().beforeWait = [&] { std::thread([&] { deliver(*engine, 1); }).join(); };
    const auto start = Clock::now();
    EXPECT_EQ(engine->poll(1, milliseconds(5000)), 1U);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(calls, 1);
}

// Callbacks run without the engine's lock, so they may use their subscriber.
TEST_F(Poll, CallbackMayReadFromItsSubscriberAndCloseItsSubscription) {
    // Declared before the callback, which captures it by reference; it is assigned by the time the
    // poll runs the callback.
    std::unique_ptr<dov::kiv::ps::Subscription> subscription;
    std::vector<int> readInCallback;
    subscription = engine->subscribe(updatesOnly(), [&](Subscriber<Reading>& subscriber, const DataEvent<Reading>&) {
        // The poll has already taken 2, and its count of 1 left 3 queued. This unfiltered read
        // therefore returns 3 together with 1, which the subscription never matched.
        readInCallback = values(subscriber.read(0));
        subscription->close();
    });
    deliver(*engine, 1);
    deliver(*engine, 2);
    deliver(*engine, 3);
    EXPECT_EQ(engine->poll(1, milliseconds(0)), 1U);
    EXPECT_EQ(readInCallback, (std::vector<int>{1, 3}));
    deliver(*engine, 4);
    // The closed subscription no longer matches, so 4 stays queued although it is an update.
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 0U);
    EXPECT_EQ(readAll(*engine), std::vector<int>{4});
}

enum class PollPhase { Queued, Arriving };
enum class PollClose { Subscription, Subscriber };

struct PollCloseCase {
    const char* name;
    PollPhase phase;
    PollClose close;
};

// Lets GoogleTest print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const PollCloseCase& c) { return out << c.name; }

class PollCloseFromACallback : public ::testing::TestWithParam<PollCloseCase> {};

// Three events wait for the poll's callbacks, queued before it or arriving together while it
// waits; the first callback closes its subscription or its subscriber. No other callback runs,
// the poll ends at once, and the events a closed subscription did not receive go back to the
// queue.
TEST_P(PollCloseFromACallback, DeliversNothingMoreOfWhatItTook) {
    const auto& c = GetParam();
    auto engine = std::make_shared<EngineProbe<Reading, ReadingImpl>>(QosList{});
    std::unique_ptr<dov::kiv::ps::Subscription> subscription;
    std::vector<int> received;
    const Callback closing = [&](Subscriber<Reading>& from, const DataEvent<Reading>& event) {
        received.push_back(event.getData()->getValue());
        if (c.close == PollClose::Subscription) {
            // Closes the subscription whose callback is running at this moment, so the close must
            // not wait for that callback to end.
            subscription->close();
        } else {
            from.close();
        }
    };
    subscription = engine->subscribe(DataEventFilter<Reading>(), closing);
    const auto arrive = [&engine] {
        std::vector<ReadingEngine::Arrival> arrivals;
        for (int value = 1; value <= 3; ++value) {
            arrivals.push_back(ReadingEngine::arrival(std::make_unique<ReadingImpl>(value), seconds(nowMs()), 1));
        }
        // One call hands over all three events, so they are there together before the first
        // callback runs.
        engine->newData(arrivals, nowMs());
    };
    const auto start = Clock::now();
    std::size_t delivered = 0;
    if (c.phase == PollPhase::Queued) {
        arrive();
        delivered = engine->poll(0, milliseconds(0));
    } else {
        engine->core().beforeWait = arrive;
        // The three arrivals satisfy the count, so the poll stops waiting and starts its
        // callbacks. After the close it must return with 1 and not wait out ten seconds for the
        // missing two.
        delivered = engine->poll(3, milliseconds(10000));
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(delivered, 1U);
    EXPECT_EQ(received, std::vector<int>{1});
    // Only this case reads the queue afterwards, as the other one has closed the engine that would
    // be read.
    if (c.close == PollClose::Subscription) {
        EXPECT_EQ(readAll(*engine), (std::vector<int>{2, 3}));
    }
}

const PollCloseCase POLL_CLOSE_CASES[] = {
    {"QueuedClosesItsSubscription", PollPhase::Queued, PollClose::Subscription},
    {"QueuedClosesTheSubscriber", PollPhase::Queued, PollClose::Subscriber},
    {"ArrivingClosesItsSubscription", PollPhase::Arriving, PollClose::Subscription},
    {"ArrivingClosesTheSubscriber", PollPhase::Arriving, PollClose::Subscriber},
};

INSTANTIATE_TEST_SUITE_P(Cases, PollCloseFromACallback, ::testing::ValuesIn(POLL_CLOSE_CASES),
                         [](const ::testing::TestParamInfo<PollCloseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Poll, NegativeTimeoutIsRefusedAndTakesNothing) {
    auto subscription = record(DataEventFilter<Reading>());
    deliver(*engine, 1);
    try {
        engine->poll(0, milliseconds(-5));
        ADD_FAILURE() << "no exception";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to poll");
    }
    // The timeout is checked before anything is taken, so the matching event is still queued.
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

} // namespace
} // namespace queue_test

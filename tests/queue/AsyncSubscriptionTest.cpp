/*
 * Checks how the queued engine hands events to callbacks registered with subscribeAsync: a
 * listener is given the event and consumes it, a notifier is only told and the event stays queued.
 * A typical test delivers values before or after registering, then compares what the callback
 * recorded with what is left to read. The single-threaded tests expect callbacks to have run by
 * the time deliver or subscribeAsync returns, so they check without waiting. The returned handle
 * has to be kept as long as callbacks are wanted, because destroying it ends the subscription. The
 * threaded tests let a close or a new registration meet a delivery under way.
 */
#include "EngineFixture.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/DeliveryRun.hpp>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace queue_test {
namespace {

using Listener = std::function<void(Subscriber<Reading>&, const DataEvent<Reading>&)>;
using Notifier = std::function<void(Subscriber<Reading>&)>;

// Gives the shared fixture a suite name of its own. GoogleTest builds a new fixture for each test,
// so each starts with an empty engine without QoS.
class AsyncSubscription : public RecordingEngine {};

TEST_F(AsyncSubscription, ListenerTakesTheMatchingQueuedEventsBeforeRegistrationReturns) {
    for (int value = 1; value <= 4; ++value) {
        deliver(*engine, value);
    }
    // Value 1 is the instance's first sample and so no update: the filter passes it over and it
    // stays queued, while 2, 3 and 4 are replayed inside this call.
    auto subscription = engine->subscribeAsync(updatesOnly(), recordingListener());
    EXPECT_EQ(receivedValues(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

TEST_F(AsyncSubscription, NotifierIsToldOnceAtRegistrationAndTheEventsStay) {
    for (int value = 1; value <= 3; ++value) {
        deliver(*engine, value);
    }
    int notified = 0;
    auto subscription = engine->subscribeAsync(DataEventFilter<Reading>(), Notifier([&](Subscriber<Reading>&) {
        ++notified;
    }));
    // Three queued events give one call, not three, since the notifier is told that there is data
    // and not given each event.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(readAll(*engine), (std::vector<int>{1, 2, 3}));
}

TEST_F(AsyncSubscription, EmptyQueueOnlyRegisters) {
    int notified = 0;
    auto subscription = engine->subscribeAsync(DataEventFilter<Reading>(), Notifier([&](Subscriber<Reading>&) {
        ++notified;
    }));
    // With nothing queued there is nothing to tell at registration. The delivery that follows
    // shows that the notifier was registered all the same.
    EXPECT_EQ(notified, 0);
    deliver(*engine, 1);
    EXPECT_EQ(notified, 1);
}

TEST_F(AsyncSubscription, LiveListenerConsumesAndUnmatchedEventsAreQueued) {
    // Uses up the new-instance event before the listener exists, so that value 2 counts as an
    // update.
    deliver(*engine, 1);
    auto subscription = engine->subscribeAsync(updatesOnly(), recordingListener());
    deliver(*engine, 2);
    engine->newData(nullptr, 0.0, 0, nowMs()); // source gone: not an update
    EXPECT_EQ(receivedValues(), std::vector<int>{2});
    std::vector<std::shared_ptr<DataEvent<Reading>>> events;
    // The limit of 0 does not cap the result: both unmatched events come back, the new instance of
    // value 1 and the one without a sample.
    EXPECT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(0)), 2U);
}

// Samples received together are taken as one by one (order, age, filters); the listener
// runs for those it takes once all are in, in one delivery run.
TEST(AsyncSubscriptionBatch, ArrivalsKeepTheirOrderAndAgeRulesAndAreDeliveredInOneRun) {
    // Taken once and used for source times and receive time alike, so the ages in the batch are
    // exactly 0, 5000, 0 and 0 ms against a bound of 1000.
    const long now = nowMs();
    auto engine = std::make_shared<ReadingEngine>(latencyQos(1000));
    // Becomes the new instance, which updatesOnly does not match. It is the one event still queued
    // at the end.
    deliver(*engine, 1);
    std::vector<int> received;
    std::vector<dov::kiv::util::DeliveryRun*> runs;
    auto subscription = engine->subscribeAsync(
        updatesOnly(), [&](Subscriber<Reading>&, const DataEvent<Reading>& event) {
            received.push_back(event.getData()->getValue());
            // The pointer is kept only to be compared: equal values mean that the callbacks ran
            // within the same delivery run.
            runs.push_back(dov::kiv::util::DeliveryRun::current());
        });
    std::vector<ReadingEngine::Arrival> arrivals;
    arrivals.push_back(ReadingEngine::arrival(std::make_unique<ReadingImpl>(2), seconds(now), 1));
    arrivals.push_back(ReadingEngine::arrival(std::make_unique<ReadingImpl>(3), seconds(now - 5000), 1)); // too old
    arrivals.push_back(ReadingEngine::arrival(std::make_unique<ReadingImpl>(4), seconds(now), 1));
    arrivals.push_back(ReadingEngine::arrival(std::make_unique<ReadingImpl>(5), seconds(now), 1));
    engine->newData(arrivals, now);

    EXPECT_EQ(received, (std::vector<int>{2, 4, 5}));
    // An ASSERT, because the lines below index the first three entries.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_NE(runs[0], nullptr);
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
    // Outside a callback this thread has no delivery run, so the batch must have ended its run
    // before newData returned.
    EXPECT_EQ(dov::kiv::util::DeliveryRun::current(), nullptr);
    std::vector<std::shared_ptr<DataEvent<Reading>>> events;
    EXPECT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(0)), 1u);
}

// The common pattern: told that data arrived, the callback reads it.
TEST_F(AsyncSubscription, NotifierMayReadTheEventItWasToldAbout) {
    std::vector<int> readInCallback;
    auto subscription =
        engine->subscribeAsync(DataEventFilter<Reading>(), Notifier([&](Subscriber<Reading>& subscriber) {
            // The event has to be in the queue before the notifier is called, and the read must be
            // possible from inside the callback. Were it queued afterwards, the first call would
            // read nothing.
            const auto samples = values(subscriber.read(0));
            readInCallback.insert(readInCallback.end(), samples.begin(), samples.end());
        }));
    deliver(*engine, 1);
    deliver(*engine, 2);
    EXPECT_EQ(readInCallback, (std::vector<int>{1, 2}));
    EXPECT_TRUE(engine->read(0).empty());
}

TEST_F(AsyncSubscription, ListenerMayCloseItsOwnSubscription) {
    // Declared ahead of the registration because the listener reaches the handle through this
    // variable. The queue is empty at registration, so no callback can run before the handle has
    // been assigned.
    std::unique_ptr<dov::kiv::ps::Subscription> subscription;
    int calls = 0;
    subscription = engine->subscribeAsync(DataEventFilter<Reading>(),
                                          Listener([&](Subscriber<Reading>& subscriber, const DataEvent<Reading>&) {
                                              ++calls;
                                              subscriber.read(0);
                                              // A close from within the subscription's own
                                              // callback must not wait for that callback, or it
                                              // would never return. A close from another thread
                                              // does wait, as NoCallbackAfterCloseHasReturned
                                              // checks.
                                              subscription->close();
                                          }));
    deliver(*engine, 1);
    deliver(*engine, 2);
    EXPECT_EQ(calls, 1);
    // Value 1 was consumed by the listener; value 2 came after the close, found no subscription
    // and stayed queued.
    EXPECT_EQ(readAll(*engine), std::vector<int>{2});
}

// The replay of the queued events ends at a close of the subscriber from its first callback.
TEST_F(AsyncSubscription, ReplayEndsWhenItsCallbackClosesTheSubscriber) {
    for (int value = 1; value <= 3; ++value) {
        deliver(*engine, value);
    }
    std::vector<int> received;
    const Listener closing = [&](Subscriber<Reading>& from, const DataEvent<Reading>& event) {
        received.push_back(event.getData()->getValue());
        // Closes the whole subscriber, not just this subscription. Values 2 and 3 match the filter
        // too and would follow if the replay did not look for a close after each callback.
        from.close();
    };
    auto subscription = engine->subscribeAsync(DataEventFilter<Reading>(), closing);
    EXPECT_EQ(received, std::vector<int>{1});
    deliver(*engine, 4);
    EXPECT_EQ(received, std::vector<int>{1});
}

// The test does not rely on which subscription is offered an event first. The counts are either
// listened 2, notified 0, queued 0, or listened 1, notified 1, queued 1, and the checks hold for
// both.
TEST_F(AsyncSubscription, OnlyOneOfTwoOverlappingSubscriptionsSeesAnEvent) {
    int listened = 0;
    int notified = 0;
    auto listener = engine->subscribeAsync(DataEventFilter<Reading>(),
                                           Listener([&](Subscriber<Reading>&, const DataEvent<Reading>&) { ++listened; }));
    auto notifier =
        engine->subscribeAsync(updatesOnly(), Notifier([&](Subscriber<Reading>&) { ++notified; }));
    deliver(*engine, 1);
    deliver(*engine, 2);
    const auto queued = engine->read(0).size();
    // The new instance matches the listener alone. The update matches both: with the listener
    // first it is consumed, with the notifier first it is queued and the listener not called.
    EXPECT_EQ(listened + notified, 2);
    EXPECT_EQ(queued, static_cast<std::size_t>(notified));
}

// One kind of exception thrown from a listener, with the exact text expected on the error output.
struct ThrowCase {
    std::string name;
    std::function<void()> thrower;
    std::string report;
};

void PrintTo(const ThrowCase& c, std::ostream* os) {
    *os << c.name;
}

class ListenerExceptionTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ListenerExceptionTest, IsReportedAndCostsNoLaterEvent) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    std::vector<int> seen;
    auto subscription = engine->subscribeAsync(
        DataEventFilter<Reading>(), Listener([&](Subscriber<Reading>&, const DataEvent<Reading>& event) {
            // Recorded before the throw, so that the failing call is counted as well.
            seen.push_back(event.getData()->getValue());
            if (event.getData()->getValue() == 1) {
                GetParam().thrower();
            }
        }));
    ::testing::internal::CaptureStderr();
    // The exception must not come out of this call: the engine catches it, reports it and keeps
    // the listener registered for value 2.
    deliver(*engine, 1);
    deliver(*engine, 2);
    // Compared as a whole, so any other error output during the two deliveries fails the test too.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().report);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    // An event whose listener threw counts as consumed and does not return to the queue.
    EXPECT_TRUE(engine->read(0).empty());
}

// An int has no what(), so its report ends without a message. The texts are matched character for
// character and have to change together with the engine's messages.
INSTANTIATE_TEST_SUITE_P(
    Throws, ListenerExceptionTest,
    ::testing::Values(ThrowCase{"RuntimeError", [] { throw std::runtime_error("boom"); },
                                "Exception occured in listener: boom\n"},
                      ThrowCase{"Int", [] { throw 42; }, "Exception occurred in listener \n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(AsyncSubscription, NotifierExceptionsAreReportedAndTheEventsStayQueued) {
    // Queued beforehand so that the first call, and the first exception, happen during the
    // registration itself.
    deliver(*engine, 1);
    int calls = 0;
    ::testing::internal::CaptureStderr();
    auto subscription = engine->subscribeAsync(DataEventFilter<Reading>(), Notifier([&](Subscriber<Reading>&) {
        if (++calls == 1) {
            throw std::logic_error("not now");
        }
        // Reached by the second call, which the delivery of value 2 causes. That it comes at all
        // shows that the exception during registration did not undo the subscription.
        throw 7;
    }));
    deliver(*engine, 2);
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report, "Exception occurred in notifier: not now\nException occurred in notifier \n");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(readAll(*engine), (std::vector<int>{1, 2}));
}

TEST_F(AsyncSubscription, EmptyCallbacksAreReportedAndListenerStillConsumes) {
    // Calling an empty std::function throws std::bad_function_call. Its message differs between
    // standard libraries, so the test looks only for the fixed start of each report.
    auto listener = engine->subscribeAsync(updatesOnly(), Listener());
    // The two filters do not overlap, so each event belongs to exactly one subscription whatever
    // their order.
    DataEventFilter<Reading> newInstances;
    newInstances.setInstanceEvents({InstanceEvent::NEW_INSTANCE});
    auto notifier = engine->subscribeAsync(newInstances, Notifier());
    ::testing::internal::CaptureStderr();
    deliver(*engine, 1); // new instance: the notifier's
    deliver(*engine, 2); // update: the listener's
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Exception occured in listener: "), std::string::npos);
    EXPECT_NE(report.find("Exception occurred in notifier: "), std::string::npos);
    // The update is gone although its listener was empty; the new instance, only notified,
    // remains.
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

// A close that meets a running callback returns only once the callback has returned.
TEST_F(AsyncSubscription, NoCallbackAfterCloseHasReturned) {
    // The callback sets started when it is running and then waits for release, which lets the test
    // hold it there while the close is attempted.
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
    auto subscription = engine->subscribeAsync(
        DataEventFilter<Reading>(), Listener([&](Subscriber<Reading>&, const DataEvent<Reading>&) {
            // Only the first call signals, since setting a promise twice throws.
            if (++calls == 1) {
                started.set_value();
                // Bounded, so that a failing test ends instead of hanging.
                released.wait_for(std::chrono::seconds(10));
                finished = true;
            }
        }));
    // Delivered on a separate thread because the listener can hold the delivery up until release
    // is set.
    std::thread producer([&] { deliver(*engine, 1); });
    started.get_future().wait();
    std::atomic<bool> finishedWhenClosed{false};
    auto closed = std::async(std::launch::async, [&] {
        subscription->close();
        // Read directly after close returns: it is true only if close waited for the callback to
        // finish.
        finishedWhenClosed = finished.load();
    });
    // However long the callback takes, close waits for it.
    EXPECT_EQ(closed.wait_for(milliseconds(100)), std::future_status::timeout);
    // Must come after the time-out check, which has meaning only while the callback is still held.
    release.set_value();
    closed.get();
    producer.join();
    EXPECT_TRUE(finishedWhenClosed);
    deliver(*engine, 2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(readAll(*engine), std::vector<int>{2});
}

// An event taken for a listener that closes before it could be delivered goes back to the
// queue. Whether the close comes before the end of the running callback or after it depends
// on the threads; either way the event is delivered once or queued, never lost or doubled,
// and nothing is delivered after close has returned.
TEST_F(AsyncSubscription, EventsTakenButNotDeliveredAtCloseReturnToTheQueue) {
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Guards seen, because the listener may run on one thread while the test reads the values on
    // another.
    std::mutex seenMutex;
    std::vector<int> seen;
    auto subscription = engine->subscribeAsync(
        DataEventFilter<Reading>(), Listener([&](Subscriber<Reading>&, const DataEvent<Reading>& event) {
            {
                std::lock_guard<std::mutex> lock(seenMutex);
                seen.push_back(event.getData()->getValue());
            }
            if (event.getData()->getValue() == 1) {
                started.set_value();
                released.wait_for(std::chrono::seconds(10));
            }
        }));
    std::thread first([&] { deliver(*engine, 1); });
    started.get_future().wait();
    // This call has to return while the first callback is still held, as it is this same thread
    // that sets release further down.
    deliver(*engine, 2); // taken for the listener while its first callback runs
    auto closed = std::async(std::launch::async, [&] { subscription->close(); });
    // Most often the close is under way by now, and 2 goes back to the queue.
    closed.wait_for(milliseconds(50));
    release.set_value();
    closed.get();
    first.join();
    // A snapshot taken after close has returned and before value 3 is delivered, to be compared
    // with seen at the end. The lock is given up in between, so a listener wrongly called for 3
    // could still record it.
    std::vector<int> delivered;
    {
        std::lock_guard<std::mutex> lock(seenMutex);
        delivered = seen;
    }
    deliver(*engine, 3);
    const auto queued = readAll(*engine);
    // If the close won, 2 was returned to the queue ahead of 3. Otherwise 2 was delivered and only
    // 3 is queued.
    if (delivered == std::vector<int>{1}) {
        EXPECT_EQ(queued, (std::vector<int>{2, 3}));
    } else {
        EXPECT_EQ(delivered, (std::vector<int>{1, 2}));
        EXPECT_EQ(queued, std::vector<int>{3});
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seen, delivered) << "delivered after close returned";
}

TEST_F(AsyncSubscription, DeadlineDropsStaleEventsBeforeTheReplay) {
    // Hides the fixture's engine, which has no deadline.
    auto engine = std::make_shared<ReadingEngine>(deadlineQos(500));
    const long stale = nowMs() - 2000;
    // Source and receive time are the same past moment, so the sample's age on arrival is 0 and it
    // is accepted. By the time of the replay it is about 2000 ms old against a deadline of 500.
    engine->newData(std::make_unique<ReadingImpl>(1), seconds(stale), 1, stale);
    deliver(*engine, 2);
    std::vector<int> seen;
    auto subscription = engine->subscribeAsync(
        DataEventFilter<Reading>(),
        Listener([&](Subscriber<Reading>&, const DataEvent<Reading>& event) { seen.push_back(event.getData()->getValue()); }));
    EXPECT_EQ(seen, std::vector<int>{2});
}

TEST_F(AsyncSubscription, HandleCloseIsIdempotentAndWorksOnAClosedEngine) {
    int calls = 0;
    auto subscription = engine->subscribeAsync(DataEventFilter<Reading>(), Notifier([&](Subscriber<Reading>&) {
        ++calls;
    }));
    engine->close();
    // A closed engine refuses new subscriptions, while the handle obtained earlier can still be
    // closed, closed again and destroyed below.
    EXPECT_THROW(engine->subscribeAsync(DataEventFilter<Reading>(), Notifier()), dov::kiv::IllegalStateException);
    subscription->close();
    subscription->close();
    subscription.reset();
    deliver(*engine, 1);
    EXPECT_EQ(calls, 0);
}

TEST_F(AsyncSubscription, DestroyedHandleEndsTheSubscription) {
    int calls = 0;
    {
        auto subscription = engine->subscribeAsync(DataEventFilter<Reading>(), Notifier([&](Subscriber<Reading>&) {
            ++calls;
        }));
    }
    // The handle went out of scope without an explicit close, so its destructor alone must have
    // ended the subscription.
    deliver(*engine, 1);
    EXPECT_EQ(calls, 0);
}

TEST_F(AsyncSubscription, ConcurrentDeliveryAndSubscriptionChurnNeitherHangsNorLosesEvents) {
    // Atomic because the listener can run on the producer's thread for a live event and on this
    // one for a replay.
    std::atomic<std::size_t> seen{0};
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int value = 0; value < 500; ++value) {
            deliver(*engine, value);
        }
        stop = true;
    });
    // Each turn registers a listener and drops it at the end of the body, so registrations,
    // replays and closes keep meeting deliveries.
    while (!stop) {
        auto subscription = engine->subscribeAsync(
            DataEventFilter<Reading>(),
            Listener([&](Subscriber<Reading>& subscriber, const DataEvent<Reading>&) {
                // Counts the event given to the listener plus the one, if any, that the read takes
                // from the queue.
                seen += 1 + subscriber.read(1).size();
            }));
        std::this_thread::yield();
    }
    producer.join();
    // Every delivered event was either counted or is still queued. The sum holds for any
    // interleaving, even if the producer finished before the first subscription.
    EXPECT_EQ(seen + engine->read(0).size(), 500U);
}

} // namespace
} // namespace queue_test

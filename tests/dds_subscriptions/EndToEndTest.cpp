// Subscriptions, data-event reads and poll over a real reader and writer on loopback, with a
// keyed test type so that instance events can be seen.

#include "Harness.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/testing/LogCapture.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn::test::subscriptions {
namespace {

using kps::InstanceEvent;
using kps::InstanceState;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Waits on a condition the test's callbacks fill, with a generous bound.
class Seen {
public:
    void add(int32_t value, InstanceEvent event = InstanceEvent::UPDATE) {
        const std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value);
        events.push_back(event);
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return values.size() >= count; });
    }
    std::vector<int32_t> valuesNow() {
        const std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    std::vector<InstanceEvent> eventsNow() {
        const std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> values;
    std::vector<InstanceEvent> events;
};

class Subscriptions : public ::testing::Test {
protected:
    Topic topic{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<TestSubscriber> subscriber = TestSubscriber::make(topic);
};

TEST_F(Subscriptions, ReadDataEventsAtOnceReturnsWhatIsWaitingBeyondOneLoan) {
    for (int32_t i = 0; i < 100; ++i) {
        topic.write(1, i);
    }
    subscriber->unread(100);
    Events events;
    events.push_back(nullptr); // what the vector already held stays in front
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, milliseconds(0)), 100u);
    ASSERT_EQ(events.size(), 101u);
    EXPECT_EQ(events[0], nullptr);
    for (int32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(events[i + 1]->getData()->getValue(), i);
        // Events of the cache always report an update and the filter's state.
        EXPECT_EQ(events[i + 1]->getInstanceEvent(), InstanceEvent::UPDATE);
        EXPECT_EQ(events[i + 1]->getInstanceState(), InstanceState::ANY);
    }
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, milliseconds(0)), 0u);
}

TEST_F(Subscriptions, ReadDataEventsWithTimeoutOnlyLastsTheTimeoutAndCountsEverything) {
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        topic.write(1, 1);
        topic.write(1, 2);
    });
    Events events;
    const auto start = Clock::now();
    const auto count = subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, milliseconds(250));
    const auto took = Clock::now() - start;
    writer.join();
    EXPECT_EQ(count, 2u);
    EXPECT_GE(took, milliseconds(250));
}

TEST_F(Subscriptions, ReadDataEventsWithCountLimitReturnsOnceTheCountIsReached) {
    std::thread writer([&] {
        for (int32_t i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(milliseconds(20));
            topic.write(1, i);
        }
    });
    Events events;
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 3, milliseconds(0)), 3u);
    writer.join();

    for (int32_t i = 0; i < 5; ++i) {
        topic.write(1, i);
    }
    subscriber->unread(5);
    events.clear();
    const auto start = Clock::now();
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 3, milliseconds(5000)), 3u);
    EXPECT_LT(Clock::now() - start, milliseconds(4000));
    EXPECT_EQ(events.size(), 3u);
    // With a count limit and a time-out, a quiet topic ends the call at the time-out.
    events.clear();
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 10, milliseconds(100)), 2u);
}

TEST_F(Subscriptions, NegativeTimeoutsAreRefusedWithTheUri) {
    Events events;
    try {
        subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, milliseconds(-1));
        FAIL() << "accepted";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to readDataEvents. Uri:" + topic.domain.uri("keyed"));
    }
    try {
        subscriber->poll(0, milliseconds(-1));
        FAIL() << "accepted";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to poll. Uri:" + topic.domain.uri("keyed"));
    }
}

TEST_F(Subscriptions, PollServesSynchronousSubscriptionsUntilItsTimeout) {
    Seen seen;
    auto subscription = subscriber->subscribe(filterOf(InstanceState::ALIVE),
                                              [&](kps::Subscriber<Keyed>& from, const kps::DataEvent<Keyed>& event) {
                                                  EXPECT_EQ(&from, subscriber.get());
                                                  EXPECT_EQ(event.getInstanceState(), InstanceState::ALIVE);
                                                  seen.add(event.getData()->getValue());
                                              });
    for (int32_t i = 0; i < 40; ++i) {
        topic.write(1, i);
    }
    subscriber->unread(40);
    const auto start = Clock::now();
    EXPECT_EQ(subscriber->poll(1, milliseconds(100)), 40u);
    EXPECT_GE(Clock::now() - start, milliseconds(100));
    const auto values = seen.valuesNow();
    ASSERT_EQ(values.size(), 40u);
    for (int32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(values[i], i);
    }
    // A time-out of 0 still waits out its millisecond.
    const auto zero = Clock::now();
    EXPECT_EQ(subscriber->poll(0, milliseconds(0)), 0u);
    EXPECT_GE(Clock::now() - zero, milliseconds(1));
}

TEST_F(Subscriptions, PollTakesMoreThanOneLoanInABatch) {
    Seen seen;
    auto subscription = subscriber->subscribe(
        filterOf(InstanceState::ANY),
        [&](kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>& event) { seen.add(event.getData()->getValue()); });
    for (int32_t i = 0; i < 100; ++i) {
        topic.write(1, i);
    }
    subscriber->unread(100);
    EXPECT_EQ(subscriber->poll(0, milliseconds(20)), 100u);
    EXPECT_EQ(seen.valuesNow().size(), 100u);
}

TEST_F(Subscriptions, AsynchronousSubscriptionsSeeInstanceEventsByTheirFilters) {
    Seen fresh;
    Seen updates;
    auto first = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                            [&](kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>& event) {
                                                fresh.add(event.getData()->getId(), event.getInstanceEvent());
                                            });
    auto second = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
                                             [&](kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>& event) {
                                                 updates.add(event.getData()->getId(), event.getInstanceEvent());
                                             });
    topic.write(7, 1);
    ASSERT_TRUE(fresh.waitFor(1));
    topic.write(7, 2);
    topic.write(8, 1);
    ASSERT_TRUE(updates.waitFor(1));
    ASSERT_TRUE(fresh.waitFor(2));
    EXPECT_EQ(fresh.valuesNow(), (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(fresh.eventsNow(), (std::vector<InstanceEvent>{InstanceEvent::NEW_INSTANCE, InstanceEvent::NEW_INSTANCE}));
    EXPECT_EQ(updates.valuesNow(), (std::vector<int32_t>{7}));
    EXPECT_EQ(updates.eventsNow(), (std::vector<InstanceEvent>{InstanceEvent::UPDATE}));
}

TEST_F(Subscriptions, NotifierIsToldOfADisposalAndLeavesTheSamplesToReads) {
    Seen disposed;
    Seen alive;
    auto gone = subscriber->subscribeAsync(filterOf(InstanceState::NOT_ALIVE),
                                           [&](kps::Subscriber<Keyed>&) { disposed.add(0); });
    auto here = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE), [&](kps::Subscriber<Keyed>&) { alive.add(0); });
    topic.write(3, 1);
    ASSERT_TRUE(alive.waitFor(1));
    EXPECT_TRUE(disposed.valuesNow().empty());
    topic.dispose(3);
    ASSERT_TRUE(disposed.waitFor(1));
    // The notifiers read, they do not take: the sample is still there for the subscriber.
    const auto read = subscriber->read(0);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]->getValue(), 1);
}

TEST_F(Subscriptions, NotifierSeesAMatchingSampleBehindOneLoanOfOthers) {
    Seen told;
    auto keyOf2 = std::make_shared<KeyedEntity>(KeyedEntity::SamplePtr(new KeyedSample{2, 0}, [](KeyedSample* s) { delete s; }));
    Filter onlyTwo;
    onlyTwo.setInstance(keyOf2);
    auto notifier = subscriber->subscribeAsync(onlyTwo, [&](kps::Subscriber<Keyed>&) { told.add(0); });
    for (int32_t i = 0; i < 40; ++i) {
        topic.write(1, i);
    }
    topic.write(2, 0);
    ASSERT_TRUE(told.waitFor(1));
}

TEST_F(Subscriptions, CallbackMayCloseItsOwnSubscriptionAndSubscribeAnother) {
    Seen seen;
    Seen later;
    std::unique_ptr<kps::Subscription> own;
    std::unique_ptr<kps::Subscription> added;
    std::mutex handles;
    {
        const std::lock_guard<std::mutex> lock(handles);
        own = subscriber->subscribeAsync(
            filterOf(InstanceState::ALIVE), [&](kps::Subscriber<Keyed>& from, const kps::DataEvent<Keyed>& event) {
                seen.add(event.getData()->getValue());
                const std::lock_guard<std::mutex> lock(handles);
                own->close();
                added = from.subscribeAsync(filterOf(InstanceState::ALIVE),
                                            [&](kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>& next) {
                                                later.add(next.getData()->getValue());
                                            });
            });
    }
    topic.write(1, 1);
    ASSERT_TRUE(seen.waitFor(1));
    topic.write(1, 2);
    ASSERT_TRUE(later.waitFor(1));
    EXPECT_EQ(seen.valuesNow(), (std::vector<int32_t>{1}));
    EXPECT_EQ(later.valuesNow(), (std::vector<int32_t>{2}));
}

TEST_F(Subscriptions, ThrowingListenerDoesNotStopTheOthersNorLaterSamples) {
    Seen seen;
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    auto thrower = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                              [&](kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>&) {
                                                  throw std::runtime_error("application failure");
                                              });
    auto listener = subscriber->subscribeAsync(
        filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
        [&](kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>& event) { seen.add(event.getData()->getValue()); });
    topic.write(1, 1);
    topic.write(1, 2);
    ASSERT_TRUE(seen.waitFor(1));
    EXPECT_EQ(seen.valuesNow(), (std::vector<int32_t>{2}));
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "application failure"));
}

TEST_F(Subscriptions, ThrowingNotifierDoesNotStopTheOthers) {
    Seen seen;
    // Whatever the order of their identifiers, the notifier that throws does not keep the other
    // from being told.
    auto first = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                            [&](kps::Subscriber<Keyed>&) { throw 42; });
    auto second = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
                                             [&](kps::Subscriber<Keyed>&) { throw std::runtime_error("other"); });
    auto third = subscriber->subscribeAsync(filterOf(InstanceState::NOT_ALIVE), [&](kps::Subscriber<Keyed>&) { seen.add(0); });
    topic.write(1, 1);
    topic.dispose(1);
    ASSERT_TRUE(seen.waitFor(1));
}

TEST_F(Subscriptions, ClosedSubscriptionIsNoLongerCalled) {
    Seen seen;
    auto subscription = subscriber->subscribeAsync(
        filterOf(InstanceState::ANY),
        [&](kps::Subscriber<Keyed>&, const kps::DataEvent<Keyed>& event) { seen.add(event.getData()->getValue()); });
    topic.write(1, 1);
    ASSERT_TRUE(seen.waitFor(1));
    subscription->close();
    topic.write(1, 2);
    subscriber->unread(1);
    EXPECT_EQ(seen.valuesNow(), (std::vector<int32_t>{1}));
}

// Closing the subscriber ends a wait under way on another thread, whatever its time-out.
TEST_F(Subscriptions, CloseEndsWaitsUnderWay) {
    auto polled = std::async(std::launch::async, [&] { return subscriber->poll(0, milliseconds(20000)); });
    auto counted = std::async(std::launch::async, [&] {
        Events events;
        return subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 5, milliseconds(0));
    });
    auto timed = std::async(std::launch::async, [&] {
        Events events;
        return subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, milliseconds(20000));
    });
    std::this_thread::sleep_for(milliseconds(200));
    const auto start = Clock::now();
    subscriber->close();
    EXPECT_EQ(polled.get(), 0u);
    EXPECT_EQ(counted.get(), 0u);
    EXPECT_EQ(timed.get(), 0u);
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    Events events;
    EXPECT_THROW(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, milliseconds(0)),
                 dov::kiv::IllegalStateException);
}

double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A second of waiting on a quiet topic costs the waiting thread well under 1% of a core.
TEST_F(Subscriptions, WaitingOnAQuietTopicUsesNoCpu) {
    Events events;
    double before = threadCpuSeconds();
    EXPECT_EQ(subscriber->poll(0, milliseconds(1000)), 0u);
    EXPECT_LT(threadCpuSeconds() - before, 0.01) << "poll";

    before = threadCpuSeconds();
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, milliseconds(1000)), 0u);
    EXPECT_LT(threadCpuSeconds() - before, 0.01) << "readDataEvents with a time-out";

    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(1000));
        subscriber->close();
    });
    before = threadCpuSeconds();
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 1, milliseconds(0)), 0u);
    EXPECT_LT(threadCpuSeconds() - before, 0.01) << "readDataEvents with a count limit";
    closer.join();
}

} // namespace
} // namespace vorn::test::subscriptions

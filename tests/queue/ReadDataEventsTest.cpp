/*
 * Checks which queued events a readDataEvents call takes, when it returns and what it leaves
 * behind. A test queues samples with deliver, makes the call, compares the values in the vector
 * through eventValues and usually drains the engine with readAll or read(0) to see what stayed. A
 * count above 0 ends the call as soon as that many events are taken, while a count of 0 sets no
 * limit, so such a call lasts its whole timeout. The tests that need a delivery at an exact moment
 * put it in the probe's beforeWait hook.
 */
#include "EngineFixture.hpp"

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace queue_test {
namespace {

using DataEvents = std::vector<std::shared_ptr<DataEvent<Reading>>>;
using Clock = std::chrono::steady_clock;

// Keeps the order of the events. The data is dereferenced unchecked, so pass only events whose
// getData gives an entity.
std::vector<int> eventValues(const DataEvents& events) {
    std::vector<int> result;
    for (const auto& event : events) {
        result.push_back(event->getData()->getValue());
    }
    return result;
}

class ReadDataEvents : public ::testing::Test {
protected:
    std::shared_ptr<ReadingEngine> engine = std::make_shared<ReadingEngine>(QosList{});
    DataEvents events;
};

TEST_F(ReadDataEvents, ZeroTimeoutTakesTheMatchingQueuedEventsAndLeavesTheOthers) {
    deliver(*engine, 1); // the first sample is a new instance, not an update
    deliver(*engine, 2);
    deliver(*engine, 3);
    // The count of 0 takes every match and the zero timeout forbids waiting. Sample 1 opened the
    // instance, so updatesOnly() passes over it and the call takes 2 and 3.
    EXPECT_EQ(engine->readDataEvents(updatesOnly(), events, 0, milliseconds(0)), 2U);
    EXPECT_EQ(eventValues(events), (std::vector<int>{2, 3}));
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

TEST_F(ReadDataEvents, EnoughQueuedEventsReturnAtOnceWhateverTheTimeout) {
    for (int value = 1; value <= 4; ++value) {
        deliver(*engine, value);
    }
    const auto start = Clock::now();
    // Two of the four queued events meet the count, so the ten seconds must play no part. The
    // one-second bound below would expose a call that waited anyway.
    EXPECT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 2, milliseconds(10000)), 2U);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(eventValues(events), (std::vector<int>{1, 2}));
    EXPECT_EQ(readAll(*engine), (std::vector<int>{3, 4}));
}

TEST_F(ReadDataEvents, AppendsToWhatTheVectorHeldAndCountsOnlyItsOwn) {
    deliver(*engine, 1);
    deliver(*engine, 2);
    engine->readDataEvents(DataEventFilter<Reading>(), events, 1, milliseconds(0));
    // The vector already holds 1 from the first call. This call appends 2 and returns 1, its own
    // share, although the vector now has two elements.
    EXPECT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(0)), 1U);
    EXPECT_EQ(eventValues(events), (std::vector<int>{1, 2}));
}

TEST_F(ReadDataEvents, WaitsForTheMissingEventsAndLeavesLaterOnesQueued) {
    deliver(*engine, 1);
    std::thread producer([this] {
        // The pause makes it likely that the reader already holds 1 and is waiting. Event 2 then
        // completes its count, and 3 must stay in the queue.
        std::this_thread::sleep_for(milliseconds(50));
        deliver(*engine, 2);
        deliver(*engine, 3);
    });
    const auto start = Clock::now();
    EXPECT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 2, milliseconds(10000)), 2U);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // Joining first ensures that 3 has been delivered before readAll looks for it.
    producer.join();
    EXPECT_EQ(eventValues(events), (std::vector<int>{1, 2}));
    EXPECT_EQ(readAll(*engine), std::vector<int>{3});
}

TEST_F(ReadDataEvents, WithoutCountTakesEverythingUntilTheTimeout) {
    auto probe = std::make_shared<EngineProbe<Reading, ReadingImpl>>(QosList{});
    // The events arrive once the reader is registered for them, whatever the threads' pace.
    probe->core().beforeWait = [&] {
        for (int value = 1; value <= 3; ++value) {
            deliver(*probe, value);
        }
    };
    const auto start = Clock::now();
    EXPECT_EQ(probe->readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(300)), 3U);
    // Three events arrive at the start of the wait, yet without a count they do not end it; the
    // lower bound proves that the full 300 ms passed.
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    EXPECT_TRUE(probe->read(0).empty());
}

// The count may be reached while the reader walks the queue, between its registration and its
// wait, or while it waits; in every case it returns at once.
TEST_F(ReadDataEvents, CountReachedAroundTheStartOfTheWaitReturnsAtOnce) {
    // Each round lets the threads interleave afresh, so many rounds reach different moments of the
    // call.
    for (int round = 0; round < 300; ++round) {
        DataEvents taken;
        std::thread producer([this] { deliver(*engine, 7); });
        const auto start = Clock::now();
        const auto count = engine->readDataEvents(DataEventFilter<Reading>(), taken, 1, milliseconds(5000));
        const auto elapsed = Clock::now() - start;
        // The join must come before the assertions: a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable terminates the process.
        producer.join();
        ASSERT_EQ(count, 1U) << "round " << round;
        ASSERT_LT(elapsed, std::chrono::seconds(2)) << "round " << round;
        ASSERT_TRUE(engine->read(0).empty());
    }
}

// The last event arrives after the reader registered but before it began to wait: its signal
// comes before anyone waits, and the reader must still return at once.
TEST(ReadDataEventsRace, CountReachedBeforeTheWaitBeginsReturnsAtOnce) {
    auto engine = std::make_shared<EngineProbe<Reading, ReadingImpl>>(QosList{});
    deliver(*engine, 1);
    // The hook returns only after the join, so event 2 is fully delivered before the wait starts.
    // A reader relying on the signal alone would sleep for the whole 5000 ms.
    engine->core().beforeWait = [&] { std::thread([&] { deliver(*engine, 2); }).join(); };
    std::vector<std::shared_ptr<DataEvent<Reading>>> events;
    const auto start = Clock::now();
    EXPECT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 2, milliseconds(5000)), 2U);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(eventValues(events), (std::vector<int>{1, 2}));
}

TEST_F(ReadDataEvents, ConcurrentReadersNeverShareAnEvent) {
    DataEvents first;
    DataEvents second;
    // Neither reader has a count, so both compete for the whole 300 ms. How the values are split
    // between them is left open.
    std::thread readerA([&] { engine->readDataEvents(DataEventFilter<Reading>(), first, 0, milliseconds(300)); });
    std::thread readerB([&] { engine->readDataEvents(DataEventFilter<Reading>(), second, 0, milliseconds(300)); });
    for (int value = 0; value < 200; ++value) {
        deliver(*engine, value);
    }
    readerA.join();
    readerB.join();
    std::vector<int> seen = eventValues(first);
    const auto other = eventValues(second);
    seen.insert(seen.end(), other.begin(), other.end());
    // Events that neither reader took count as well, or a slow delivery would look like a loss.
    const auto left = readAll(*engine);
    seen.insert(seen.end(), left.begin(), left.end());
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), 200U);
    // The size alone would miss one lost value offset by one taken twice; comparing 0 to 199 in
    // sorted order catches that.
    for (int value = 0; value < 200; ++value) {
        EXPECT_EQ(seen[static_cast<std::size_t>(value)], value);
    }
}

TEST_F(ReadDataEvents, NegativeTimeoutIsRefusedAndTakesNothing) {
    deliver(*engine, 1);
    try {
        engine->readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(-1));
        ADD_FAILURE() << "no exception";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to readDataEvents");
    }
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

TEST_F(ReadDataEvents, ForeignFilterInstanceIsRefusedEvenWithAnEmptyQueue) {
    DataEventFilter<Reading> filter;
    // With nothing queued there is no event to compare with, so the exception must come from
    // checking the filter itself.
    filter.setInstance(std::make_shared<ForeignReading>());
    EXPECT_THROW(engine->readDataEvents(filter, events, 1, milliseconds(100)), dov::kiv::IllegalStateException);
    deliver(*engine, 1);
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

TEST(ReadDataEventsDeadline, DropsStaleQueuedEventsFirst) {
    auto engine = std::make_shared<ReadingEngine>(deadlineQos(500));
    // The sample is 2000 ms old against a deadline of 500, so it has expired before the read and
    // only 2 is counted.
    const long stale = nowMs() - 2000;
    engine->newData(std::make_unique<ReadingImpl>(1), seconds(stale), 1, stale);
    deliver(*engine, 2);
    DataEvents events;
    EXPECT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(0)), 1U);
    EXPECT_EQ(eventValues(events), std::vector<int>{2});
}

} // namespace
} // namespace queue_test

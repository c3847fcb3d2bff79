/*
 * Checks what the engine does with an arriving sample: the age check against the QoS bounds, its
 * marking as new instance or update, the purge of old events and the offer to the registered
 * predicates, whose answer decides whether it is queued. The walk that offers already queued
 * events to a predicate is tested alongside. Many tests use EngineProbe, which opens the engine's
 * core, so that they can set predicates and look at the queue without taking from it. The age
 * tests pass a fixed receive time instead of reading the clock, which makes the ages exact. The
 * last tests cover a closed engine and the entities it creates or accepts.
 */
#include "EngineFixture.hpp"

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <ostream>

#include <functional>
#include <string>

namespace queue_test {
namespace {

using ReadingProbe = EngineProbe<Reading, ReadingImpl>;
using dov::kiv::ps::queue::detail::DataEventPredicate;
using ReadingEvent = dov::kiv::ps::queue::DataEventImpl<Reading, ReadingImpl>;

// Looks at the queue from front to back without removing anything. Each queued event must carry a
// sample, because the pointer is dereferenced unchecked.
std::vector<int> queuedValues(const ReadingProbe& engine) {
    std::vector<int> result;
    for (const auto& event : engine.core().queue) {
        result.push_back(readingOf(*event)->getValue());
    }
    return result;
}

// Tells events apart by source time, which is what the purge goes by.
std::vector<double> queuedTimestamps(const ReadingProbe& engine) {
    std::vector<double> result;
    for (const auto& event : engine.core().queue) {
        result.push_back(ReadingEvent::of(*event).getSourceTimestamp());
    }
    return result;
}

// Answers by the sample's value and records which samples it was offered.
class ScriptedPredicate : public DataEventPredicate {
public:
    explicit ScriptedPredicate(std::function<int(int)> answer) : answer(std::move(answer)) {}
    // Passes the scripted code back unchanged, so a test decides what the engine is told.
    // Recording the value first keeps the order of the offers, whatever the answer.
    int matchAndProcess(const std::shared_ptr<QueuedEvent>& event) override {
        const int value = readingOf(*event)->getValue();
        seen.push_back(value);
        return answer(value);
    }
    std::function<int(int)> answer;
    std::vector<int> seen;
};

// A sample's age in milliseconds at its arrival, the QoS it meets and whether it should be queued.
struct AgeCase {
    std::string name;
    QosList qos;
    long age;
    bool kept;
};

void PrintTo(const AgeCase& c, std::ostream* os) {
    *os << c.name;
}

class SampleAgeTest : public ::testing::TestWithParam<AgeCase> {};

// The library's limit for an unbounded wait, used here in milliseconds as the bound from which a
// latency or deadline no longer limits anything.
const long CENTURY = static_cast<long>(dov::kiv::util::UNBOUNDED_WAIT.count());

TEST_P(SampleAgeTest, KeepsSamplesUpToTheBoundAndDropsOlderOnes) {
    const auto& param = GetParam();
    auto engine = std::make_shared<ReadingProbe>(param.qos);
    const long now = 1'700'000'000'000L;
    // The source time travels as seconds in a double. Near 1.7e9 seconds a double still resolves
    // well below a millisecond, so ages of 100 and 101 ms stay distinct.
    engine->newData(std::make_unique<ReadingImpl>(7), seconds(now - param.age), 1, now);
    EXPECT_EQ(engine->core().queue.size(), param.kept ? 1U : 0U);
}

// Bounds are inclusive: at a latency of 100, age 100 is kept and 101 dropped. With latencies 10
// and 100 the later one counts, so age 100 passes. With latency 500 and deadline 100, age 200
// meets the first but not the second and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Bounds, SampleAgeTest,
    ::testing::Values(AgeCase{"NoQosKeepsOldSample", {}, 3'600'000, true},
                      AgeCase{"LatencyEqualKeeps", latencyQos(100), 100, true},
                      AgeCase{"LatencyOneMoreDrops", latencyQos(100), 101, false},
                      AgeCase{"LatencyFreshKeeps", latencyQos(100), 0, true},
                      AgeCase{"DeadlineEqualKeeps", deadlineQos(100), 100, true},
                      AgeCase{"DeadlineOneMoreDrops", deadlineQos(100), 101, false},
                      AgeCase{"LaterQosOfAKindWins", {latencyQos(10)[0], latencyQos(100)[0]}, 100, true},
                      AgeCase{"NullQosIgnored", {nullptr}, 3'600'000, true},
                      AgeCase{"BothBoundsCheckedDeadlineTighter",
                              {latencyQos(500)[0], deadlineQos(100)[0]}, 200, false},
                      // A negative bound is one that every sample of the past fails, the least
                      // included; a century or more bounds nothing.
                      AgeCase{"NegativeLatencyDropsTheSample", latencyQos(-5), 0, false},
                      AgeCase{"NegativeDeadlineDropsTheSample", deadlineQos(-5), 0, false},
                      AgeCase{"LeastDeadlineDropsTheSample", deadlineQos(LONG_MIN), 3'600'000, false},
                      AgeCase{"LeastLatencyDropsTheSample", latencyQos(LONG_MIN), 3'600'000, false},
                      AgeCase{"CenturyLatencyIsNoBound", latencyQos(CENTURY), 2 * CENTURY, true},
                      AgeCase{"CenturyDeadlineIsNoBound", deadlineQos(CENTURY), 2 * CENTURY, true},
                      AgeCase{"LongestDeadlineIsNoBound", deadlineQos(LONG_MAX), 2 * CENTURY, true},
                      AgeCase{"JustBelowACenturyBounds", latencyQos(CENTURY - 1), CENTURY, false}),
    [](const auto& info) { return info.param.name; });

// A source time that cannot be turned into milliseconds has no age: where an age check
// applies the sample is dropped, elsewhere it is delivered as it is.
class UnusableSourceTimeTest : public ::testing::TestWithParam<double> {};

TEST_P(UnusableSourceTimeTest, IsDroppedWhereAnAgeCheckAppliesAndKeptElsewhere) {
    const long now = 1'700'000'000'000L;
    // Each of these bounds makes the age check apply, the one just below a century and the
    // negative one included.
    for (const auto& qos : {latencyQos(100), deadlineQos(100), latencyQos(CENTURY - 1), latencyQos(-1)}) {
        auto engine = std::make_shared<ReadingProbe>(qos);
        engine->newData(std::make_unique<ReadingImpl>(7), GetParam(), 1, now);
        EXPECT_TRUE(engine->core().queue.empty());
    }
    // No QoS, or bounds of a century and more, mean no age check, so the time is never converted
    // and the sample is queued.
    for (const auto& qos : {QosList{}, latencyQos(CENTURY), deadlineQos(LONG_MAX / 2)}) {
        auto unchecked = std::make_shared<ReadingProbe>(qos);
        unchecked->newData(std::make_unique<ReadingImpl>(7), GetParam(), 1, now);
        ASSERT_EQ(unchecked->core().queue.size(), 1U);
        const double kept = ReadingEvent::of(*unchecked->core().queue.front()).getSourceTimestamp();
        // NaN is unequal even to itself and needs its own test; the other times must come back
        // exactly as they were given.
        EXPECT_TRUE(std::isnan(GetParam()) ? std::isnan(kept) : kept == GetParam());
    }
}

// In seconds. 9.3e15 s is 9.3e18 ms, just above the largest 64-bit signed integer of about
// 9.22e18, so the conversion to milliseconds would overflow.
const double UNUSABLE_TIMES[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 9.3e15, -9.3e15, 1e300};
// Matched to UNUSABLE_TIMES by index: both arrays need the same length and order.
const char* const UNUSABLE_TIME_NAMES[] = {"NaN", "PlusInfinity", "MinusInfinity", "JustTooLate", "JustTooEarly", "Huge"};

INSTANTIATE_TEST_SUITE_P(Times, UnusableSourceTimeTest, ::testing::ValuesIn(UNUSABLE_TIMES),
                         [](const auto& info) { return std::string(UNUSABLE_TIME_NAMES[info.index]); });

TEST(EngineInsertion, FirstSampleIsNewInstanceAndLaterOnesUpdates) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    deliver(*engine, 1);
    deliver(*engine, 2);
    std::vector<std::shared_ptr<DataEvent<Reading>>> events;
    // The limit of 0 returns all that is queued, oldest first, so events[0] is value 1. An ASSERT,
    // because the entries are indexed next.
    ASSERT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(0)), 2U);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::NEW_INSTANCE);
    EXPECT_EQ(events[1]->getInstanceEvent(), InstanceEvent::UPDATE);
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::ALIVE);
    EXPECT_TRUE(events[0]->hasValidData());
}

TEST(EngineInsertion, DroppedSampleStillCountsAsSeen) {
    auto engine = std::make_shared<ReadingEngine>(latencyQos(100));
    const long now = nowMs();
    // 1000 ms old against a latency of 100, so it never reaches the queue.
    engine->newData(std::make_unique<ReadingImpl>(1), seconds(now - 1000), 1, now);
    deliver(*engine, 2);
    std::vector<std::shared_ptr<DataEvent<Reading>>> events;
    ASSERT_EQ(engine->readDataEvents(DataEventFilter<Reading>(), events, 0, milliseconds(0)), 1U);
    EXPECT_EQ(events[0]->getData()->getValue(), 2);
    // The dropped sample was still the first of its instance, so value 2 is an update although it
    // is the first event a reader gets.
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::UPDATE);
}

TEST(EngineInsertion, DeadlinePurgeStopsAtTheFirstRecentEvent) {
    auto engine = std::make_shared<ReadingProbe>(deadlineQos(5000));
    engine->newData(std::make_unique<ReadingImpl>(10), 10.0, 1, 10'000);
    // At receive time 20000 the event of 10.0 s is 10000 ms old, beyond the deadline of 5000, and
    // is purged.
    engine->newData(std::make_unique<ReadingImpl>(20), 20.0, 1, 20'000);
    // Exactly 5000 ms old and therefore accepted, behind a newer event.
    engine->newData(std::make_unique<ReadingImpl>(15), 15.0, 1, 20'000);
    // At 22000 the front event of 20.0 s is only 2000 ms old, so the purge stops there. The event
    // of 15.0 s, by now 7000 ms old, stays because it is behind it: the purge goes by queue order
    // and does not search the whole queue.
    engine->newData(std::make_unique<ReadingImpl>(21), 21.5, 1, 22'000);
    EXPECT_EQ(queuedTimestamps(*engine), (std::vector<double>{20.0, 15.0, 21.5}));
}

TEST(EngineInsertion, WithoutDeadlineNothingIsPurged) {
    auto engine = std::make_shared<ReadingProbe>(QosList{});
    engine->newData(std::make_unique<ReadingImpl>(1), 1.0, 1, 1'000);
    // Value 1 is by now 999999000 ms old and value 2 itself 999998000, yet without a deadline
    // neither is removed.
    engine->newData(std::make_unique<ReadingImpl>(2), 2.0, 1, 1'000'000'000);
    EXPECT_EQ(queuedValues(*engine), (std::vector<int>{1, 2}));
}

// What an insertion does for one answer of the first predicate: whether the event is queued,
// whether the next predicate is offered it, and whether the first stays registered.
struct AnswerCase {
    int answer;
    bool queued;
    bool nextOffered;
    bool stillRegistered;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << "answer " << c.answer;
}

class InsertionAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(InsertionAnswerTest, ActsOnThePredicatesAnswer) {
    const auto& param = GetParam();
    auto engine = std::make_shared<ReadingProbe>(QosList{});
    auto first = std::make_shared<ScriptedPredicate>([&](int) { return param.answer; });
    auto second = std::make_shared<ScriptedPredicate>([](int) { return 0; });
    // Put straight into the table, without a subscription. The test needs "a" to be offered the
    // event before "b", or the check on second would say nothing.
    engine->core().predicates["a"] = first;
    engine->core().predicates["b"] = second;
    deliver(*engine, 5);
    EXPECT_EQ(engine->core().queue.size(), param.queued ? 1U : 0U);
    EXPECT_EQ(second->seen.size(), param.nextOffered ? 1U : 0U);
    EXPECT_EQ(engine->core().predicates.count("a"), param.stillRegistered ? 1U : 0U);
    // Whatever its answer, the first predicate is offered the event exactly once.
    EXPECT_EQ(first->seen, std::vector<int>{5});
}

// Only 0 passes the event on to the next predicate. 1 ends the offers but queues the event, 2 and
// 3 take it, and 4 takes it and removes the predicate as well.
INSTANTIATE_TEST_SUITE_P(Answers, InsertionAnswerTest,
                         ::testing::Values(AnswerCase{0, true, true, true}, AnswerCase{1, true, false, true},
                                           AnswerCase{2, false, false, true}, AnswerCase{3, false, false, true},
                                           AnswerCase{4, false, false, false}));

// A walk over four queued events: the predicate's answer for each, the values it should be offered
// in order, and those left in the queue.
struct WalkCase {
    std::string name;
    std::vector<int> answers; // by queued value 0..3
    std::vector<int> offered;
    std::vector<int> remaining;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.name;
}

class QueueWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(QueueWalkTest, OffersOldestFirstAndTakesWhatThePredicateTakes) {
    const auto& param = GetParam();
    auto engine = std::make_shared<ReadingProbe>(QosList{});
    for (int value = 0; value < 4; ++value) {
        deliver(*engine, value);
    }
    // The value serves as the index, so each case has to list four answers, even where the walk
    // stops early.
    ScriptedPredicate predicate([&](int value) { return param.answers[static_cast<std::size_t>(value)]; });
    engine->core().internalReadQueue(predicate);
    EXPECT_EQ(predicate.seen, param.offered);
    EXPECT_EQ(queuedValues(*engine), param.remaining);
}

// For the answers 0, 2, 0, 2 the walk leaves 0, takes 1, leaves 2 and takes 3, so 0 and 2 remain.
// Code 3 takes the event and stops, code 1 stops without taking it. Code 4 has no meaning of its
// own here and acts like 7, unlike at an insertion, where it removes the predicate.
INSTANTIATE_TEST_SUITE_P(
    Codes, QueueWalkTest,
    ::testing::Values(WalkCase{"NoMatchLeavesAll", {0, 0, 0, 0}, {0, 1, 2, 3}, {0, 1, 2, 3}},
                      WalkCase{"TakenRemovesAndGoesOn", {0, 2, 0, 2}, {0, 1, 2, 3}, {0, 2}},
                      WalkCase{"CountReachedRemovesAndStops", {2, 3, 2, 2}, {0, 1}, {2, 3}},
                      WalkCase{"SignalledStopsAndKeeps", {0, 1, 2, 2}, {0, 1}, {0, 1, 2, 3}},
                      WalkCase{"UnknownCodeActsAsNoMatch", {7, 2, 4, 2}, {0, 1, 2, 3}, {0, 2}}),
    [](const auto& info) { return info.param.name; });

TEST(EngineInsertion, WalkOverEmptyQueueOffersNothing) {
    auto engine = std::make_shared<ReadingProbe>(QosList{});
    ScriptedPredicate predicate([](int) { return 2; });
    engine->core().internalReadQueue(predicate);
    EXPECT_TRUE(predicate.seen.empty());
}

TEST(EngineInsertion, ClosedEngineRefusesOperationsButStillQueues) {
    auto engine = std::make_shared<ReadingProbe>(QosList{});
    engine->close();
    // A second close must be harmless.
    engine->close();
    std::vector<std::shared_ptr<DataEvent<Reading>>> events;
    const DataEventFilter<Reading> filter;
    const ReadingImpl key;
    ReadingImpl value;
    // Fails if the operation returns normally. An exception of another type is not caught here and
    // fails the test by escaping it.
    const auto expectClosed = [](const std::function<void()>& operation) {
        try {
            operation();
            ADD_FAILURE() << "no exception";
        } catch (const dov::kiv::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Subscriber already closed");
        }
    };
    expectClosed([&] { engine->read(0); });
    expectClosed([&] { engine->loanedRead(); });
    expectClosed([&] { engine->readInstance(key); });
    expectClosed([&] { engine->readInstance(key, value); });
    expectClosed([&] { engine->createDataEntity(); });
    // The refusal has to come before any wait for data begins.
    expectClosed([&] { engine->readDataEvents(filter, events, 0, milliseconds(-1)); });
    expectClosed([&] { engine->poll(0, milliseconds(-1)); });
    expectClosed([&] { engine->subscribe(filter, [](Subscriber<Reading>&, const DataEvent<Reading>&) {}); });
    expectClosed([&] {
        engine->subscribeAsync(filter, std::function<void(Subscriber<Reading>&)>([](Subscriber<Reading>&) {}));
    });
    deliver(*engine, 1);
    // Only the reader's operations are refused: newData neither throws nor discards the sample
    // after a close.
    EXPECT_EQ(engine->core().queue.size(), 1U);
}

TEST(EngineInsertion, CreatedEntitiesAreDistinctAndOutliveTheEngine) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    auto first = engine->createDataEntity();
    auto second = engine->createDataEntity();
    EXPECT_NE(first, second);
    EXPECT_NE(dynamic_cast<ReadingImpl*>(first.get()), nullptr);
    // Drops the test's only reference to the engine; the entities must not depend on it.
    engine.reset();
    first->setValue(3);
    EXPECT_EQ(first->getValue(), 3);
    // Still the initial value, so setting the first entity did not touch the second.
    EXPECT_EQ(second->getValue(), 0);
}

TEST(EngineInsertion, ForeignEntityIsRefusedByObtainImpl) {
    const ForeignReading foreign;
    try {
        // The entity fits the Reading interface but is not a ReadingImpl, so the conversion must
        // end in an exception.
        dov::kiv::ps::queue::detail::obtainImpl<Reading, ReadingImpl>(foreign);
        ADD_FAILURE() << "no exception";
    } catch (const dov::kiv::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a Kiv supported type");
    }
    const ReadingImpl own;
    const ReadingImpl& seen = dov::kiv::ps::queue::detail::obtainImpl<Reading, ReadingImpl>(own);
    // Comparing addresses shows that the result refers to the caller's own object and not to a
    // copy.
    EXPECT_EQ(&seen, &own);
}

} // namespace
} // namespace queue_test

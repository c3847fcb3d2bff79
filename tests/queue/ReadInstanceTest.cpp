/*
 * Checks reading by instance: readInstance and loanedReadInstance take the oldest sample of one
 * key and leave other instances alone. Track, keyed by id, serves most tests, and Reading shows
 * what a keyless type does. The tests watch two views of the same events through the probe's core,
 * the common queue and the instanceQueues, because an event taken through one must also vanish
 * from the other. Passing a null sample to newData reports the end of the source, which queues
 * events without data.
 */
#include "EngineFixture.hpp"

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <set>

namespace queue_test {
namespace {

using TrackProbe = EngineProbe<Track, TrackImpl>;

// Pairs of id and value show both which instance a sample belongs to and its place in the order.
std::vector<std::pair<int, int>> tracks(const std::vector<std::shared_ptr<Track>>& samples) {
    std::vector<std::pair<int, int>> result;
    for (const auto& sample : samples) {
        result.emplace_back(sample->getId(), sample->getValue());
    }
    return result;
}

class KeyedEngine : public ::testing::Test {
protected:
    std::shared_ptr<TrackProbe> engine = std::make_shared<TrackProbe>(QosList{});
};

TEST_F(KeyedEngine, ReadsTheOldestSampleOfTheInstanceAndLeavesTheOthersQueued) {
    deliverTrack(*engine, 1, 10);
    deliverTrack(*engine, 2, 20);
    deliverTrack(*engine, 1, 11);
    // Only the id of the key entity matters, as TrackImpl::keyEquals ignores the value; the 0 is a
    // filler.
    auto sample = engine->readInstance(TrackImpl(1, 0));
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->getValue(), 10);
    // What remains comes out in order of arrival across instances: 20 was queued before 11.
    EXPECT_EQ(tracks(engine->read(0)), (std::vector<std::pair<int, int>>{{2, 20}, {1, 11}}));
}

TEST_F(KeyedEngine, EachInstanceGetsItsOwnQueueAndInstanceEvents) {
    deliverTrack(*engine, 1, 10);
    deliverTrack(*engine, 2, 20);
    deliverTrack(*engine, 1, 11);
    EXPECT_EQ(engine->core().instanceQueues.size(), 2U);
    std::vector<std::shared_ptr<DataEvent<Track>>> events;
    ASSERT_EQ(engine->readDataEvents(DataEventFilter<Track>(), events, 0, milliseconds(0)), 3U);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::NEW_INSTANCE);
    EXPECT_EQ(events[1]->getInstanceEvent(), InstanceEvent::NEW_INSTANCE);
    // The third sample has id 1 again, so it joins the first queue and counts as an update, not as
    // a third instance.
    EXPECT_EQ(events[2]->getInstanceEvent(), InstanceEvent::UPDATE);
    EXPECT_EQ(events[2]->getInstanceState(), InstanceState::ALIVE);
}

TEST_F(KeyedEngine, ReadingTheLastSampleDropsTheInstanceAndTheNextSampleStartsANewOne) {
    deliverTrack(*engine, 1, 10);
    ASSERT_NE(engine->readInstance(TrackImpl(1, 0)), nullptr);
    // Taking the last sample through readInstance also removes the entry of the instance. The next
    // read therefore finds nothing, and sample 12 creates a fresh entry.
    EXPECT_TRUE(engine->core().instanceQueues.empty());
    EXPECT_EQ(engine->readInstance(TrackImpl(1, 0)), nullptr);
    deliverTrack(*engine, 1, 12);
    EXPECT_EQ(engine->core().instanceQueues.size(), 1U);
    EXPECT_EQ(engine->readInstance(TrackImpl(1, 0))->getValue(), 12);
}

TEST_F(KeyedEngine, EventsTakenByOtherReadersLeaveTheirInstanceQueue) {
    deliverTrack(*engine, 1, 10);
    deliverTrack(*engine, 1, 11);
    std::vector<std::shared_ptr<DataEvent<Track>>> events;
    // This takes 10 by way of the common queue. If it stayed in the instance queue, the following
    // readInstance would return 10 a second time instead of 11.
    ASSERT_EQ(engine->readDataEvents(DataEventFilter<Track>(), events, 1, milliseconds(0)), 1U);
    EXPECT_EQ(engine->readInstance(TrackImpl(1, 0))->getValue(), 11);
    EXPECT_EQ(engine->readInstance(TrackImpl(1, 0)), nullptr);
}

TEST(ReadInstanceDeadline, StaleEventsOfTheInstanceArePurgedFirst) {
    auto engine = std::make_shared<TrackProbe>(deadlineQos(500));
    const long stale = nowMs() - 2000;
    engine->newData(std::make_unique<TrackImpl>(1, 10), seconds(stale), 1, stale);
    // The only sample is 2000 ms old with a deadline of 500. The read must drop it, and the
    // emptied instance entry with it, rather than return it.
    EXPECT_EQ(engine->readInstance(TrackImpl(1, 0)), nullptr);
    EXPECT_TRUE(engine->core().instanceQueues.empty());
}

TEST_F(KeyedEngine, UnknownInstanceGivesNothingAndTakesNothing) {
    deliverTrack(*engine, 1, 10);
    EXPECT_EQ(engine->readInstance(TrackImpl(9, 0)), nullptr);
    EXPECT_EQ(engine->core().queue.size(), 1U);
}

TEST_F(KeyedEngine, SourceGoneReportsEveryInstanceAsNotAliveWithoutData) {
    deliverTrack(*engine, 1, 10);
    deliverTrack(*engine, 2, 20);
    engine->newData(nullptr, 0.0, 0, nowMs());
    std::vector<std::shared_ptr<DataEvent<Track>>> events;
    // Two samples plus one end event for each of the two instances make 4.
    ASSERT_EQ(engine->readDataEvents(DataEventFilter<Track>(), events, 0, milliseconds(0)), 4U);
    for (const auto& event : events) {
        // The samples queued while their instances were alive report NOT_ALIVE as well, so the
        // state seen here is that of the instance after the end, not at delivery.
        EXPECT_EQ(event->getInstanceState(), InstanceState::NOT_ALIVE);
    }
    // A set, because the test does not fix the order in which the two instances are reported.
    std::set<int> reported;
    for (std::size_t i = 2; i < 4; ++i) {
        EXPECT_FALSE(events[i]->hasValidData());
        EXPECT_EQ(events[i]->getInstanceEvent(), InstanceEvent::NOT_ALIVE);
        // Without valid data the entity still carries the key, so the reader can tell which
        // instance ended.
        reported.insert(events[i]->getData()->getId());
    }
    EXPECT_EQ(reported, (std::set<int>{1, 2}));
}

TEST_F(KeyedEngine, EventsWithoutDataOfAnInstanceAreSkippedAndConsumed) {
    deliverTrack(*engine, 1, 10);
    ASSERT_NE(engine->readInstance(TrackImpl(1, 0)), nullptr);
    deliverTrack(*engine, 1, 11);
    engine->newData(nullptr, 0.0, 0, nowMs()); // the instance's end, an event without data
    deliverTrack(*engine, 1, 12);              // a new life of the instance
    EXPECT_EQ(engine->readInstance(TrackImpl(1, 0))->getValue(), 11);
    // Between 11 and 12 lies the end event. This read steps over it and consumes it, which the
    // empty queue below confirms.
    EXPECT_EQ(engine->readInstance(TrackImpl(1, 0))->getValue(), 12);
    EXPECT_TRUE(engine->read(0).empty());
}

TEST_F(KeyedEngine, InstanceWithOnlyEventsWithoutDataGivesNothingAndIsDropped) {
    deliverTrack(*engine, 1, 10);
    ASSERT_NE(engine->readInstance(TrackImpl(1, 0)), nullptr);
    deliverTrack(*engine, 1, 11);
    ASSERT_EQ(engine->read(0).size(), 1U); // leaves the instance queue empty but known
    engine->newData(nullptr, 0.0, 0, nowMs());
    // Only the end event is left for this instance. The read consumes it, finds no sample behind
    // it and removes the entry, so both queues end up empty.
    EXPECT_EQ(engine->readInstance(TrackImpl(1, 0)), nullptr);
    EXPECT_TRUE(engine->core().instanceQueues.empty());
    EXPECT_TRUE(engine->core().queue.empty());
}

TEST_F(KeyedEngine, CopiesIntoTheCallersEntity) {
    deliverTrack(*engine, 3, 30);
    TrackImpl value;
    EXPECT_TRUE(engine->readInstance(TrackImpl(3, 0), value));
    EXPECT_EQ(value.getValue(), 30);
    EXPECT_EQ(value.getId(), 3);
    TrackImpl untouched(7, 70);
    // The first call took the only sample, so this one returns false and must not write to the
    // output, which keeps its 70.
    EXPECT_FALSE(engine->readInstance(TrackImpl(3, 0), untouched));
    EXPECT_EQ(untouched.getValue(), 70);
}

TEST_F(KeyedEngine, RefusesAForeignOutputEntityBeforeTakingTheSample) {
    deliverTrack(*engine, 3, 30);
    ForeignTrack foreign;
    try {
        engine->readInstance(TrackImpl(3, 0), foreign);
        ADD_FAILURE() << "no exception";
    } catch (const dov::kiv::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a DDS supported type");
    }
    // Sample 30 is still there, which shows that the output type was checked before anything left
    // the queue.
    EXPECT_EQ(engine->readInstance(TrackImpl(3, 0))->getValue(), 30);
}

TEST_F(KeyedEngine, RefusesAForeignInstanceKey) {
    // Id 0 is chosen on purpose: ForeignTrack also reports id 0 and would match by key, so the
    // refusal rests on its type and not on a failed lookup.
    deliverTrack(*engine, 0, 5);
    EXPECT_THROW(engine->readInstance(ForeignTrack()), dov::kiv::IllegalStateException);
    EXPECT_EQ(engine->core().queue.size(), 1U);
}

TEST_F(KeyedEngine, LendsTheSampleOfAnInstance) {
    EXPECT_EQ(engine->loanedReadInstance(TrackImpl(4, 0)), nullptr);
    deliverTrack(*engine, 4, 40);
    auto loan = engine->loanedReadInstance(TrackImpl(4, 0));
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(loan->getData().getValue(), 40);
}

TEST(ReadInstance, KeylessTypeHasNoInstancesAndKeepsItsQueue) {
    auto engine = std::make_shared<EngineProbe<Reading, ReadingImpl>>(QosList{});
    deliver(*engine, 1);
    ReadingImpl value(9);
    // All three forms find nothing, although a sample with the same value is queued. The output
    // keeps its 9, and the sample stays available to plain reads.
    EXPECT_EQ(engine->readInstance(ReadingImpl(1)), nullptr);
    EXPECT_FALSE(engine->readInstance(ReadingImpl(1), value));
    EXPECT_EQ(engine->loanedReadInstance(ReadingImpl(1)), nullptr);
    EXPECT_EQ(value.getValue(), 9);
    EXPECT_TRUE(engine->core().instanceQueues.empty());
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

} // namespace
} // namespace queue_test

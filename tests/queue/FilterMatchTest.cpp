/*
 * Checks which events a DataEventFilter lets through and which instance state an event reports.
 * The filter tests mostly build an event by hand with makeEvent and put it straight to the
 * predicate made by eventFilter, so no queue takes part. Where the queue matters, an engine is fed
 * with deliver or deliverTrack and read back through readDataEvents, and the state is then asked
 * of the events that were taken out.
 */
#include "EngineFixture.hpp"

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace queue_test {
namespace {

using dov::kiv::ps::queue::DataEventImpl;

// The filter as the engine tests it.
bool matches(const DataEventImpl<Track, TrackImpl>& event, const DataEventFilter<Track>& filter) {
    return dov::kiv::ps::queue::detail::eventFilter<Track, TrackImpl>(filter).accepts(event);
}

std::shared_ptr<DataEventImpl<Track, TrackImpl>> makeEvent(std::unique_ptr<Track> data, InstanceState state,
                                                           InstanceEvent event, bool valid = true) {
    auto made = std::make_shared<DataEventImpl<Track, TrackImpl>>(std::move(data), 1.0);
    // State, kind and validity are set independently of the data, so a test can combine them
    // freely, even with null data.
    made->describe(valid, std::make_unique<InstanceState>(state), event, nullptr, 0);
    return made;
}

struct MatchCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and keep to
    // letters and digits.
    std::string name;
    InstanceState filterState;
    Events filterEvents;
    InstanceState eventState;
    InstanceEvent eventKind;
    bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MatchCase.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FilterMatchTest, TestsStateAndInstanceEvent) {
    const auto& param = GetParam();
    DataEventFilter<Track> filter;
    filter.setInstanceState(param.filterState);
    filter.setInstanceEvents(param.filterEvents);
    // The track is the same in each case, so only state and kind can decide the result.
    const auto event = makeEvent(std::make_unique<TrackImpl>(1, 1), param.eventState, param.eventKind);
    EXPECT_EQ(matches(*event, filter), param.matches);
}

// An empty event set sets no limit on the kind: DefaultMatchesAll accepts Gone. With {New} the
// kind decides even though the state is ANY, so an Update is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterMatchTest,
    ::testing::Values(MatchCase{"DefaultMatchesAll", InstanceState::ANY, {}, NotAlive, Gone, true},
                      MatchCase{"AliveRejectsNotAlive", Alive, {}, NotAlive, Update, false},
                      MatchCase{"NotAliveRejectsAlive", NotAlive, {}, Alive, Update, false},
                      MatchCase{"AliveAcceptsAlive", Alive, {}, Alive, Update, true},
                      MatchCase{"NewOnlyRejectsUpdate", InstanceState::ANY, {New}, Alive, Update, false},
                      MatchCase{"NewOnlyAcceptsNew", InstanceState::ANY, {New}, Alive, New, true},
                      MatchCase{"AllEventsAcceptGone", InstanceState::ANY, {New, Update, Gone}, NotAlive, Gone, true}),
    [](const auto& info) { return info.param.name; });

TEST(FilterMatch, InstanceFilterComparesKeys) {
    DataEventFilter<Track> filter;
    filter.setInstance(std::make_shared<TrackImpl>(4, 0));
    // Only the key counts: id 4 matches although the values are 9 and 0. The event without data
    // has no key to compare and is refused.
    EXPECT_TRUE(matches(*makeEvent(std::make_unique<TrackImpl>(4, 9), Alive, Update), filter));
    EXPECT_FALSE(matches(*makeEvent(std::make_unique<TrackImpl>(5, 9), Alive, Update), filter));
    EXPECT_FALSE(matches(*makeEvent(nullptr, NotAlive, Gone, false), filter));
}

TEST(FilterMatch, InstanceFilterOfAKeylessTypeMatchesNothing) {
    DataEventFilter<Reading> filter;
    filter.setInstance(std::make_shared<ReadingImpl>(1));
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    deliver(*engine, 1);
    std::vector<std::shared_ptr<DataEvent<Reading>>> events;
    EXPECT_EQ(engine->readDataEvents(filter, events, 0, milliseconds(0)), 0U);
    // The refused event was not consumed, so a plain read still finds it.
    EXPECT_EQ(readAll(*engine), std::vector<int>{1});
}

TEST(FilterMatch, ForeignInstanceIsRefused) {
    DataEventFilter<Track> filter;
    filter.setInstance(std::make_shared<ForeignTrack>());
    // Setting the foreign instance raises nothing; the exception comes only once the filter is
    // turned into a predicate and applied.
    EXPECT_THROW(matches(*makeEvent(std::make_unique<TrackImpl>(0, 0), Alive, Update), filter),
                 dov::kiv::IllegalStateException);
}

// A keyed event reports its instance's state while the instance queue lives, then the state
// frozen when it was taken out.
TEST(DataEventState, KeyedEventFollowsItsInstanceThenKeepsTheFrozenState) {
    auto engine = std::make_shared<TrackEngine>(QosList{});
    deliverTrack(*engine, 1, 10);
    deliverTrack(*engine, 1, 11);
    std::vector<std::shared_ptr<DataEvent<Track>>> events;
    // Taking one of the two samples leaves 11 queued, which keeps the instance queue alive for the
    // next steps.
    ASSERT_EQ(engine->readDataEvents(DataEventFilter<Track>(), events, 1, milliseconds(0)), 1U);
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::ALIVE);
    deliverTrack(*engine, 1, 12, 0); // the instance's latest sample says it is gone
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::NOT_ALIVE);
    ASSERT_EQ(engine->readDataEvents(DataEventFilter<Track>(), events, 1, milliseconds(0)), 1U);
    // The second read took 11, so 12 is the last sample left. Once it is gone, each event falls
    // back to the state at its own removal: the first was taken while the instance was alive, the
    // second after sample 12 had ended it.
    ASSERT_NE(engine->readInstance(TrackImpl(1, 0)), nullptr); // empties and drops the instance
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::ALIVE);
    EXPECT_EQ(events[1]->getInstanceState(), InstanceState::NOT_ALIVE);
}

TEST(DataEventState, EventWithoutDataOrValidFlagHasNoValidData) {
    // Data and flag are both needed: null data fails despite a true flag, and a false flag fails
    // despite data.
    EXPECT_FALSE(makeEvent(nullptr, Alive, New, true)->hasValidData());
    EXPECT_FALSE(makeEvent(std::make_unique<TrackImpl>(), Alive, New, false)->hasValidData());
    EXPECT_EQ(makeEvent(nullptr, Alive, New)->getData(), nullptr);
}

} // namespace
} // namespace queue_test

// Which subscription filters intersect, and the data event a DDS read hands out.

#include "KeyedWriter.hpp"

#include <EventFilters.hpp>

#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/ps/FilterIntersection.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace vorn::test::dds {
namespace {

namespace kps = dov::kiv::ps;
namespace dps = dov::kiv::dds::detail::ps;
using E = kps::InstanceEvent;
using S = kps::InstanceState;
using Filter = kps::DataEventFilter<KeyedSample>;
constexpr auto filterOf = vorn_test::filterOf<KeyedSample>;

// Sets only the sensor. Each call makes a new object, so the table's "same instance" row, built
// from two calls with 1, can match only by what the instances contain, not by pointer.
std::shared_ptr<KeyedSample> instance(uint32_t id) {
    auto entity = std::make_shared<KeyedSampleImpl>();
    entity->setSensor(id);
    return entity;
}

struct IntersectCase {
    const char* name;
    Filter a;
    Filter b;
    bool intersect;
};

class FiltersIntersect : public ::testing::TestWithParam<IntersectCase> {};

TEST_P(FiltersIntersect, WhenInstancesStatesAndEventsAllOverlap) {
    const auto& c = GetParam();
    EXPECT_EQ(kps::detail::filtersIntersect(c.a, c.b), c.intersect) << c.name;
    // Intersection must not depend on the argument order, so the table lists a pair once and the
    // test asks both ways.
    EXPECT_EQ(kps::detail::filtersIntersect(c.b, c.a), c.intersect) << c.name << " (reversed)";
}

// An empty event set restricts nothing: the first row pairs one with {UPDATE} and expects true.
// State, events and instance must all overlap, so the last row fails on state although its second
// filter names no instance.
INSTANTIATE_TEST_SUITE_P(
    Table, FiltersIntersect,
    ::testing::Values(
        IntersectCase{"match-all meets anything", filterOf(S::ANY), filterOf(S::ALIVE, {E::UPDATE}), true},
        IntersectCase{"disjoint events", filterOf(S::ANY, {E::NEW_INSTANCE}), filterOf(S::ANY, {E::UPDATE}), false},
        IntersectCase{"one shared event", filterOf(S::ANY, {E::NEW_INSTANCE, E::NOT_ALIVE}),
                      filterOf(S::ANY, {E::NOT_ALIVE}), true},
        IntersectCase{"alive and disposed", filterOf(S::ALIVE), filterOf(S::NOT_ALIVE), false},
        IntersectCase{"any state meets disposed", filterOf(S::ANY), filterOf(S::NOT_ALIVE), true},
        IntersectCase{"same instance", filterOf(S::ALIVE, {}, instance(1)), filterOf(S::ALIVE, {}, instance(1)), true},
        IntersectCase{"other instances", filterOf(S::ANY, {}, instance(1)), filterOf(S::ANY, {}, instance(2)), false},
        IntersectCase{"instance meets every instance", filterOf(S::ALIVE, {E::UPDATE}, instance(1)),
                      filterOf(S::ANY, {E::UPDATE}), true},
        IntersectCase{"instance but other state", filterOf(S::ALIVE, {}, instance(1)), filterOf(S::NOT_ALIVE), false}));

TEST(DdsDataEvent, ReportsWhatItWasBuiltWithAndSharesItsData) {
    auto data = instance(7);
    const dps::DdsDataEvent<KeyedSample> event(1.5, true, data, S::ANY, E::UPDATE);
    EXPECT_TRUE(event.hasValidData());
    EXPECT_EQ(event.getInstanceState(), S::ANY);
    EXPECT_EQ(event.getInstanceEvent(), E::UPDATE);
    EXPECT_DOUBLE_EQ(event.getSourceTimestamp(), 1.5);
    // Counted after the event is built, so the event's own share is already included and only an
    // owner added by getData could change it.
    const long owners = data.use_count();
    // Equal addresses show that getData returns a reference to one stored pointer, not a fresh
    // copy.
    EXPECT_EQ(&event.getData(), &event.getData());
    EXPECT_EQ(event.getData()->getSensor(), 7u);
    EXPECT_EQ(data.use_count(), owners);
}

// Seconds and nanoseconds are joined into one double: 1 + 500000000 / 1e9 = 1.5, which a double
// holds exactly.
TEST(DdsDataEvent, SourceTimeIsInSecondsSinceTheEpoch) {
    eprosima::fastdds::dds::SampleInfo info;
    info.source_timestamp.seconds(1);
    info.source_timestamp.nanosec(500000000);
    EXPECT_DOUBLE_EQ(dps::sourceSeconds(info), 1.5);
}

} // namespace
} // namespace vorn::test::dds

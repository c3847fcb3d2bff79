// The data event: what it was built with, and its data shared, never copied.

#include "KeyedSample.hpp"

#include <kiv/dds/detail/ps/DdsDataEvent.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace vorn::test::subscriptions {
namespace {

namespace kps = dov::kiv::ps;
namespace dps = dov::kiv::dds::detail::ps;

// Deleter that does nothing: the test's sample lives on the stack, so the pointer wrapped around
// it must not free it.
void leave(KeyedSample*) {}

TEST(DdsDataEvent, ReportsWhatItWasBuiltWithAndSharesItsData) {
    KeyedSample sample{7, 8};
    auto data = std::make_shared<KeyedEntity>(KeyedEntity::SamplePtr(&sample, &leave));
    const dps::DdsDataEvent<Keyed> event(data, true, kps::InstanceState::ANY, kps::InstanceEvent::UPDATE, 1.5);
    EXPECT_TRUE(event.hasValidData());
    EXPECT_EQ(event.getInstanceState(), kps::InstanceState::ANY);
    EXPECT_EQ(event.getInstanceEvent(), kps::InstanceEvent::UPDATE);
    EXPECT_DOUBLE_EQ(event.getSourceTimestamp(), 1.5);
    // Counted once the event is built, so the comparison below shows only whether the getData()
    // calls left another owner behind.
    const long owners = data.use_count();
    // Taking the address needs getData() to return a reference; equal addresses mean both calls
    // give the same object.
    EXPECT_EQ(&event.getData(), &event.getData());
    EXPECT_EQ(event.getData()->getValue(), 8);
    EXPECT_EQ(data.use_count(), owners);
}

TEST(DdsDataEvent, SourceTimeIsInSecondsSinceTheEpoch) {
    eprosima::fastdds::dds::SampleInfo info;
    info.source_timestamp.seconds(1);
    info.source_timestamp.nanosec(500000000);
    // 1 s + 500000000 ns / 1e9 = 1.5; dropping the fraction would give 1.0 and fail.
    EXPECT_DOUBLE_EQ(dps::sourceSeconds(info), 1.5);
}

} // namespace
} // namespace vorn::test::subscriptions

// A publish that succeeds builds no text: with a source time or without, it allocates alike on
// the publishing thread, whatever the length of the publisher's URI.
#include <AllocationProbe.hpp>

#include <ddsimpl/vornif/StartGuidingArgs.hpp>
#include <kiv/dds/detail/ps/DdsPublisherDelegator.hpp>

#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace ps = dov::kiv::dds::detail::ps;
using Publisher = ps::DdsPublisherDelegator<vornif::StartGuidingArgs, generated::ddsimpl::vornif::StartGuidingArgs>;

// The allocations of `rounds` calls of `publish` on this thread.
std::size_t allocationsOf(int rounds, const std::function<void()>& publish) {
    const std::size_t before = vorn_test::allocationsOnThisThread();
    for (int i = 0; i < rounds; ++i) {
        publish();
    }
    return vorn_test::allocationsOnThisThread() - before;
}

TEST(TimestampedPublish, AllocatesNoMoreThanAPlainOne) {
    dov::kiv::testing::TestDomain domain;
    // Longer than any string kept without an allocation.
    Publisher publisher(domain.uri("a/topic/whose/name/is/longer/than/a/short/string"),
                        std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>{}, {{"dds.wait_for_ack.timeout_ms", "0"}},
                        domain.participant(), domain.kiv());
    const auto entity = publisher.createDataEntity();
    const auto plain = [&] { publisher.publish(*entity, 0ms); };
    double stamp = 1.7e9;
    const auto stamped = [&] { publisher.publish(stamp += 0.001, *entity, 0ms); };
    allocationsOf(20, plain);
    allocationsOf(20, stamped);
    const int rounds = 100;
    const std::size_t withoutTime = allocationsOf(rounds, plain);
    const std::size_t withTime = allocationsOf(rounds, stamped);
    EXPECT_LT(withTime, withoutTime + rounds / 4) << "without a source time: " << withoutTime;
}

} // namespace

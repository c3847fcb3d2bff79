// Every topic type of vornif, pelkif and wxsimif through poll and readDataEvents of the
// subscriber that QemFactory hands out, published by the factory's publisher.

#include "ModuleCases.hpp"

#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace kps = dov::kiv::ps;
using namespace std::chrono_literals;

template <typename Case>
class PollAndDataEvents : public ::testing::Test {};

using AllCases = AllModuleEntityCases<::testing::Types>;
TYPED_TEST_SUITE(PollAndDataEvents, AllCases);

TYPED_TEST(PollAndDataEvents, DeliverTheSamplePublished) {
    using I = typename TypeParam::Interface;
    using E = typename TypeParam::Entity;
    using Sample = typename TypeParam::Sample;
    dov::kiv::testing::TestDomain domain;
    const std::string uri = domain.uri("subscriptions/" + std::string(dov::kiv::KivTypeTraits<I, true>::name));
    dov::kiv::QemFactory factory;
    auto subscriber = factory.template getSubscriber<I>(uri, {}, {});
    auto publisher = factory.template getPublisher<I>(uri, {}, {});
    ASSERT_TRUE(subscriber && publisher);

    // Every member away from its default; strings whose length leaves padding behind them.
    const Sample sample = seededSample<Sample>(29, 5);
    auto entity = publisher->createDataEntity();
    dynamic_cast<E&>(*entity) = sample;

    std::vector<std::unique_ptr<I>> polled;
    auto subscription = subscriber->subscribe(kps::DataEventFilter<I>(),
                                              [&polled](kps::Subscriber<I>&, const kps::DataEvent<I>& event) {
                                                  polled.push_back(event.getData()->clone());
                                              });
    // What is published before the publisher has matched the subscriber's reader reaches no one.
    for (int i = 0; i < 250 && polled.empty(); ++i) {
        publisher->publish(*entity, 0ms);
        subscriber->poll(0, 20ms);
    }
    ASSERT_FALSE(polled.empty()) << "nothing polled";
    for (const auto& got : polled) {
        EXPECT_TRUE(dynamic_cast<const E&>(*got).getDdsSample() == sample);
    }
    subscription->close();

    publisher->publish(*entity, 0ms);
    std::vector<std::shared_ptr<kps::DataEvent<I>>> events;
    ASSERT_EQ(subscriber->readDataEvents(kps::DataEventFilter<I>(), events, 1, 5000ms), 1u);
    EXPECT_TRUE(events[0]->hasValidData());
    EXPECT_TRUE(dynamic_cast<const E&>(*events[0]->getData()).getDdsSample() == sample);

    publisher->close();
    subscriber->close();
}

} // namespace
} // namespace vorn::test::dds

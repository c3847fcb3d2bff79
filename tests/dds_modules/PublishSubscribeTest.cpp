// Every topic type of vornif, pelkif and wxsimif travels over DDS as applications send it: a
// publisher from QemFactory on a dds.ps URI, a reader on another participant over loopback,
// and the sample read is the sample published.

#include "ModuleCases.hpp"
#include "PublisherTesting.hpp"

#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace vorn::test::dds {
namespace {

using namespace std::chrono_literals;

template <typename Case>
std::string topicOf() {
    return "modules/" + std::string(dov::kiv::KivTypeTraits<typename Case::Interface, true>::name);
}

template <typename Case>
class OverDds : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ddspub::deliverThroughTheNetwork(); }
};

using AllCases = AllModuleEntityCases<::testing::Types>;
TYPED_TEST_SUITE(OverDds, AllCases);

TYPED_TEST(OverDds, ThePublishedSampleReachesAReaderOfTheGeneratedType) {
    using I = typename TypeParam::Interface;
    using E = typename TypeParam::Entity;
    using Sample = typename TypeParam::Sample;
    dov::kiv::testing::TestDomain domain;
    dov::kiv::QemFactory factory;
    auto publisher = factory.template getPublisher<I>(domain.uri(topicOf<TypeParam>()), {}, {});
    ASSERT_NE(publisher, nullptr);
    ddspub::PlainReader<typename TypeParam::PubSubType> reader(domain.id(), topicOf<TypeParam>());

    // Every member away from its default; strings whose length leaves padding behind them.
    const Sample sample = seededSample<Sample>(23, 13);
    auto entity = publisher->createDataEntity();
    ASSERT_NE(dynamic_cast<E*>(entity.get()), nullptr);
    dynamic_cast<E&>(*entity) = sample;

    const auto got = ddspub::publishUntilRead([&] { publisher->publish(*entity, 0ms); }, reader);
    ASSERT_TRUE(got.has_value()) << "nothing arrived";
    EXPECT_EQ(got->first, sample);
    publisher->close();
}

} // namespace
} // namespace vorn::test::dds

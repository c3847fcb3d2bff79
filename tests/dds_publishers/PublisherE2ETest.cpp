// Every vornif topic type published through QemFactory with a dds URI and read back by a
// plain Fast DDS reader of the generated type; source timestamps as the reader sees them.
#include "PublisherTesting.hpp"
#include "VornifDdsEntityCases.hpp"

#include <kiv/dds/detail/ps/DdsPublisherDelegator.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <vornif/vornif.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace vorn::test::ddspub;
using namespace std::chrono_literals;
using dov::kiv::testing::TestDomain;

template <typename Case>
class PublishedEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { deliverThroughTheNetwork(); }
};

template <typename... Cases>
using Types = ::testing::Types<Cases...>;
using AllCases = generated::ddsimpl::vornif::AllEntityCases<Types>;
TYPED_TEST_SUITE(PublishedEndToEnd, AllCases);

TYPED_TEST(PublishedEndToEnd, ReachesAPlainReaderOfTheGeneratedType) {
    using I = typename TypeParam::Interface;
    using E = typename TypeParam::Entity;
    using Sample = typename TypeParam::Sample;
    TestDomain domain;
    const std::string topic = "e2e/" + std::string(dov::kiv::KivTypeTraits<I, true>::name);
    dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<I>(domain.uri(topic), {}, {});
    using Delegator = dov::kiv::dds::detail::ps::DdsPublisherDelegator<I, E>;
    ASSERT_NE(dynamic_cast<Delegator*>(publisher.get()), nullptr);
    PlainReader<typename TypeParam::PubSubType> reader(domain.id(), topic);

    auto entity = publisher->createDataEntity();
    const Sample expected = seededSample<Sample>(17);
    dynamic_cast<E&>(*entity) = expected;
    const auto got = publishUntilRead([&] { publisher->publish(*entity, 0ms); }, reader);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, expected);
    publisher->close();
}

struct Stamp {
    const char* name;
    double timestamp;
    int32_t seconds;
    uint32_t nanosec;
};

class SourceTimestamps : public ::testing::TestWithParam<Stamp> {
protected:
    static void SetUpTestSuite() { deliverThroughTheNetwork(); }
};

TEST_P(SourceTimestamps, ReachTheReaderCutToWholeNanoseconds) {
    TestDomain domain;
    dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(domain.uri("stamps"), {}, {});
    PlainReader<generated::dds_::vornif::StartGuidingArgsPubSubType> reader(domain.id(), "stamps");
    auto entity = publisher->createDataEntity();
    const auto got = publishUntilRead([&] { publisher->publish(GetParam().timestamp, *entity, 0ms); }, reader);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second.source_timestamp.seconds(), GetParam().seconds);
    EXPECT_EQ(got->second.source_timestamp.nanosec(), GetParam().nanosec);
}

INSTANTIATE_TEST_SUITE_P(DdsPublisher, SourceTimestamps,
                         ::testing::Values(Stamp{"quarters", 12.75, 12, 750000000},
                                           Stamp{"fractionJustBelowASecond", 2.999999999, 2, 999999998},
                                           Stamp{"fractionJustBelowTheDecimal", 2.675, 2, 674999999},
                                           Stamp{"whole", 1700000000.0, 1700000000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DdsPublisherTimestamps, WithoutADdsTimeAreRefusedBeforeAnythingIsWritten) {
    TestDomain domain;
    dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(domain.uri("stamps/refused"), {}, {});
    auto entity = publisher->createDataEntity();
    for (double stamp : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), 3e9, -3e9}) {
        SCOPED_TRACE(stamp);
        EXPECT_THROW(publisher->publish(stamp, *entity, 0ms), dov::kiv::KivException);
    }
    // Before the Unix epoch: DDS itself refuses the time, and the write failure says so.
    try {
        publisher->publish(-0.25, *entity, 0ms);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Writer failed to write for dds publisher Uri:" +
                                                  domain.uri("stamps/refused") + " code:",
                                              0),
                  0u)
            << e.what();
    }
    publisher->publish(0.5, *entity, 0ms);
}

struct TimeOut {
    const char* name;
    std::chrono::milliseconds value;
};

class PublishTimeOuts : public ::testing::TestWithParam<TimeOut> {
protected:
    static void SetUpTestSuite() { deliverThroughTheNetwork(); }
};

// A write waits for nothing, so every time-out of zero or more is taken, the longest too.
TEST_P(PublishTimeOuts, OfZeroOrMoreWriteTheSample) {
    TestDomain domain;
    dov::kiv::QemFactory factory;
    auto publisher = factory.getPublisher<vornif::StartGuidingArgs>(domain.uri("timeouts"), {}, {});
    PlainReader<generated::dds_::vornif::StartGuidingArgsPubSubType> reader(domain.id(), "timeouts");
    auto entity = publisher->createDataEntity();
    const auto timeout = GetParam().value;
    EXPECT_TRUE(publishUntilRead([&] { publisher->publish(*entity, timeout); }, reader).has_value());
    EXPECT_TRUE(publishUntilRead([&] { publisher->publish(1.5, *entity, timeout); }, reader).has_value());
    EXPECT_THROW(publisher->publish(*entity, std::chrono::milliseconds::min()), dov::kiv::KivException);
}

INSTANTIATE_TEST_SUITE_P(DdsPublisher, PublishTimeOuts,
                         ::testing::Values(TimeOut{"zero", 0ms},
                                           TimeOut{"hundredThousandDays", std::chrono::milliseconds(8640000000000LL)},
                                           TimeOut{"longest", std::chrono::milliseconds::max()}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

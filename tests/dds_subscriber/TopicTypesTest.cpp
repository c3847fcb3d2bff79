// Every topic type of vornif, pelkif and wxsimif read through the subscriber and the
// most-recent-value subscriber that QemFactory hands out for a dds URI, from samples written on
// the same participant.

#include "ModuleCases.hpp"

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace fdds = eprosima::fastdds::dds;
using namespace std::chrono_literals;

template <typename Case>
class TopicType : public ::testing::Test {};

template <typename... Cases>
using Types = ::testing::Types<Cases...>;
using AllCases = AllModuleEntityCases<Types>;
TYPED_TEST_SUITE(TopicType, AllCases);

TYPED_TEST(TopicType, ReachesTheSubscribersOfQemFactoryIntact) {
    using I = typename TypeParam::Interface;
    using E = typename TypeParam::Entity;
    using Sample = typename TypeParam::Sample;
    dov::kiv::testing::TestDomain domain;
    const std::string topicName = "types_" + std::string(dov::kiv::KivTypeTraits<I, true>::name);
    dov::kiv::QemFactory factory;
    auto subscriber = factory.getSubscriber<I>(domain.uri(topicName), {}, {});
    auto mrv = factory.getMrvSubscriber<I>(domain.uri(topicName), {}, {});
    ASSERT_TRUE(subscriber && mrv);

    auto participant = domain.participant();
    // A share of the subscribers' topic, so that it stays while the writer uses it.
    const auto topic = dov::kiv::dds::detail::ps::acquireTopic(participant, topicName, [] { return nullptr; }).first;
    ASSERT_NE(topic, nullptr);
    auto* publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    auto* writer = publisher->create_datawriter(topic.get(), qos);
    ASSERT_NE(writer, nullptr);
    const auto end = std::chrono::steady_clock::now() + 5s;
    fdds::PublicationMatchedStatus status;
    do {
        std::this_thread::sleep_for(5ms);
        writer->get_publication_matched_status(status);
    } while (status.current_count < 2 && std::chrono::steady_clock::now() < end);
    ASSERT_EQ(status.current_count, 2);

    // More than Fast DDS hands out in one call.
    std::vector<Sample> written;
    for (uint32_t i = 0; i < 40; ++i) {
        written.push_back(seededSample<Sample>(i, 1 + i % 7));
        ASSERT_EQ(writer->write(&written.back()), fdds::RETCODE_OK);
    }
    ASSERT_EQ(writer->wait_for_acknowledgments(fdds::Duration_t(5, 0)), fdds::RETCODE_OK);

    const auto read = subscriber->read(0);
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto* entity = dynamic_cast<const E*>(read[i].get());
        ASSERT_NE(entity, nullptr);
        EXPECT_TRUE(entity->getDdsSample() == written[i]) << "sample " << i;
    }
    const auto latest = mrv->readMostRecent(0ms);
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_TRUE(dynamic_cast<const E&>(*latest[0]).getDdsSample() == written.back());

    // Types without keys have no instances to address.
    EXPECT_THROW(subscriber->readInstance(*read[0]), std::runtime_error);
    EXPECT_EQ(subscriber->loanedRead(), nullptr);

    subscriber->close();
    mrv->close();
    subscriber.reset();
    mrv.reset();
    publisher->delete_datawriter(writer);
    participant->delete_publisher(publisher);
}

} // namespace
} // namespace vorn::test::dds

/*
 * Follows the way from a URI and a type's traits to the DDS binding of that type. QemFactory
 * creates the entity and the publisher, and a reader built by hand on the same domain checks that
 * a published sample really arrives. The other tests check the text of a failed lookup and which
 * requests the DDS instance turns down.
 */
#include "DdsTestTypes.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/testing/FailureText.hpp>
#include <dov/kiv/testing/FastDdsLogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>
#include <dov/kiv/testing/TestSampleType.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <gtest/gtest.h>

using namespace eprosima::fastdds::dds;
using namespace dov::kiv;
using dov::kiv::testing::TestSampleType;

namespace {

using dov::kiv::testing::failureOf;

TEST(DdsLoader, QemFactoryReachesTheModulesDdsBindingThroughTheUri) {
    dov::kiv::testing::FastDdsLogCapture fastDdsLog;
    dov::kiv::testing::TestDomain domain;
    const std::string uri = domain.uri("Sample");
    QemFactory factory;

    auto entity = factory.createDataEntity<ddstest::Sample>(uri);
    ASSERT_NE(entity, nullptr);
    // Sample's own default is 0, so a 7 shows that the entity was made and filled by the binding.
    EXPECT_EQ(entity->value, 7u);

    auto publisher = factory.getPublisher<ddstest::Sample>(uri, {}, {});
    ASSERT_NE(publisher, nullptr);
    EXPECT_EQ(publisher->getKiv()->binding(), "dds");

    // A reader on the runtime's participant of the domain gets what the binding publishes,
    // over the topic the binding made.
    auto participant = domain.participant();
    ASSERT_EQ(TypeSupport(new TestSampleType).register_type(participant.get()), RETCODE_OK);
    // The callable would create the topic only if the participant had none of this name. It must
    // not run here: created is false because the publisher's topic already exists and is shared.
    auto [topic, created] = dov::kiv::dds::detail::ps::acquireTopic(participant, "Sample", [&] {
        return participant->create_topic("Sample", TestSampleType::TYPE_NAME, TopicQos());
    });
    ASSERT_NE(topic, nullptr);
    EXPECT_FALSE(created);
    Subscriber* subscriber = participant->create_subscriber(SubscriberQos());
    DataReaderQos readerQos;
    readerQos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    // Nothing waits for the match before publishing. With transient local durability, a sample
    // written before the reader is matched is still delivered to it afterwards.
    readerQos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    DataReader* reader = subscriber->create_datareader(topic.get(), readerQos);
    ASSERT_NE(reader, nullptr);

    ddstest::Sample sample;
    sample.value = 42;
    publisher->publish(sample, std::chrono::milliseconds(0));
    ASSERT_TRUE(reader->wait_for_unread_message(Duration_t(5, 0)));
    // The sample is read into the test's own type, not ddstest::Sample, so the two must agree in
    // their serialized form.
    dov::kiv::testing::TestSample received;
    SampleInfo info;
    ASSERT_EQ(reader->take_next_sample(&received, &info), RETCODE_OK);
    EXPECT_EQ(received.value, 42u);

    // Fast DDS refuses to delete a subscriber that still has readers or a topic that is still in
    // use, so the reader goes first, then the subscriber, then the topic handle.
    EXPECT_EQ(subscriber->delete_datareader(reader), RETCODE_OK);
    EXPECT_EQ(participant->delete_subscriber(subscriber), RETCODE_OK);
    topic.reset();
    // The publisher holds the topic too; only after both are released may the lookup find nothing.
    publisher.reset();
    EXPECT_EQ(participant->lookup_topicdescription("Sample"), nullptr);
}

// The error must name both the library file, from the traits' libraryName, and the symbol, which
// ends in the traits' name, so that a binding left out of the build can be recognised.
TEST(DdsLoader, NamesTheMissingEntryPoint) {
    QemFactory factory;
    const std::string failure =
        failureOf([&] { factory.createDataEntity<ddstest::Nothing>("dds.ps://1/Nothing"); });
    EXPECT_NE(failure.find("libkiv-dds-ddstest.so"), std::string::npos) << failure;
    EXPECT_NE(failure.find("generated_dds_DataEntity_ddstest_Nothing"), std::string::npos) << failure;
}

TEST(DdsLoader, TheDdsInstanceServesTopicsOnly) {
    auto kiv = Kiv::getInstance("dds.ps://1/t");
    EXPECT_EQ(kiv->binding(), "dds");
    EXPECT_NE(std::dynamic_pointer_cast<dov::kiv::dds::detail::DdsKiv>(kiv), nullptr);
    // A URI of another binding must yield a different instance.
    EXPECT_NE(kiv, Kiv::getInstance("zpb.ps://127.0.0.1:1/t"));
    // Clients and servers are refused with an exception, not a null pointer.
    EXPECT_THROW(kiv->createClient("ddstest", "ddstest_Commands", "dds.ps://1/Commands", {}, {}), KivException);
    EXPECT_THROW(kiv->createServer("dds.ps://1/Commands", {}), KivException);
}

} // namespace

/*
 * Sends one sample between two participants in a single process to show that discovery and data
 * transfer work in the test environment. One participant comes from TestDomain and writes, the
 * other comes straight from the factory and reads. Each gets its own type registration and its own
 * topic object, so the topic and type names are what brings them together. After cleanup the
 * captured Fast DDS log is searched for errors.
 */
#include <dov/kiv/testing/FastDdsLogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>
#include <dov/kiv/testing/TestSampleType.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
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
using dov::kiv::testing::TestSampleType;

namespace {

// Two participants of the test's domain find each other over loopback (the only network
// the tests have) and carry a sample, and Fast DDS reports no error doing it.
TEST(TestDomain, ParticipantsDiscoverEachOtherOverLoopback) {
    dov::kiv::testing::FastDdsLogCapture fastDdsLog;
    dov::kiv::testing::TestDomain domain;
    auto writing = domain.participant();
    // The factory is used directly because the runtime would hand back the participant it already
    // has for this domain.
    DomainParticipant* reading =
        DomainParticipantFactory::get_instance()->create_participant(domain.id(), PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(reading, nullptr);

    DataWriterQos writerQos;
    writerQos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    // The write below may happen before the two have found each other. Transient-local on both
    // sides makes the writer keep the sample and deliver it once the reader is matched.
    writerQos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    DataReaderQos readerQos;
    readerQos.reliability().kind = RELIABLE_RELIABILITY_QOS;
    readerQos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
    for (DomainParticipant* participant : {writing.get(), reading}) {
        ASSERT_EQ(TypeSupport(new TestSampleType).register_type(participant), RETCODE_OK);
    }
    Topic* writerTopic = writing->create_topic("Loopback", TestSampleType::TYPE_NAME, TopicQos());
    DataWriter* writer = writing->create_publisher(PublisherQos())->create_datawriter(writerTopic, writerQos);
    Topic* readerTopic = reading->create_topic("Loopback", TestSampleType::TYPE_NAME, TopicQos());
    DataReader* reader = reading->create_subscriber(SubscriberQos())->create_datareader(readerTopic, readerQos);
    ASSERT_TRUE(writer && reader);

    dov::kiv::testing::TestSample sample{1234};
    ASSERT_EQ(writer->write(&sample), RETCODE_OK);
    // Waits at most ten seconds for discovery and delivery together.
    ASSERT_TRUE(reader->wait_for_unread_message(Duration_t(10, 0))) << "no discovery over loopback";
    dov::kiv::testing::TestSample received;
    SampleInfo info;
    ASSERT_EQ(reader->take_next_sample(&received, &info), RETCODE_OK);
    EXPECT_EQ(received.value, 1234u);

    // The raw participant is emptied and deleted by hand. The writing one is only emptied; its
    // shared pointer does the rest.
    EXPECT_EQ(reading->delete_contained_entities(), RETCODE_OK);
    EXPECT_EQ(DomainParticipantFactory::get_instance()->delete_participant(reading), RETCODE_OK);
    EXPECT_EQ(writing->delete_contained_entities(), RETCODE_OK);
    // Read after the deletions, so an error raised by those counts too.
    for (const auto& record : fastDdsLog.records()) {
        EXPECT_NE(record.kind, Log::Kind::Error) << record.category << ": " << record.message;
    }
}

} // namespace

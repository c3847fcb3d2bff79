// A sample of every vornif topic type written by one participant and read intact by another,
// in each data representation, over UDP on loopback (no shared memory, no delivery inside the
// process that would bypass the encoding).

#include "Samples.hpp"

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/Locator.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.hpp>
#include <fastdds/utils/IPLocator.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace vorn::test::dds {
namespace {

namespace vornif = generated::dds_::vornif;
namespace fdds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastdds::rtps;

/// Deletes a participant with everything it contains.
struct ParticipantDeleter
{
    void operator()(fdds::DomainParticipant* participant) const
    {
        participant->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
    }
};

using Participant = std::unique_ptr<fdds::DomainParticipant, ParticipantDeleter>;

/// A domain of this process alone, so that tests running side by side do not meet.
uint32_t testDomain()
{
    return 10 + static_cast<uint32_t>(getpid()) % 200;
}

Participant loopbackParticipant()
{
    fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
    qos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.push_back("127.0.0.1");
    qos.transport().user_transports.push_back(udp);
    // Loopback carries no multicast: participants find each other through unicast peers.
    rtps::Locator_t peer;
    peer.kind = LOCATOR_KIND_UDPv4;
    rtps::IPLocator::setIPv4(peer, 127, 0, 0, 1);
    qos.wire_protocol().builtin.initialPeersList.push_back(peer);
    qos.wire_protocol().builtin.avoid_builtin_multicast = true;
    return Participant(fdds::DomainParticipantFactory::get_instance()->create_participant(testDomain(), qos));
}

template <typename PubSub>
class WriterReader : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        eprosima::fastdds::LibrarySettings settings;
        settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
        fdds::DomainParticipantFactory::get_instance()->set_library_settings(settings);
    }
};

using TopicTypes = vornif::TopicPubSubTypes<::testing::Types>;
TYPED_TEST_SUITE(WriterReader, TopicTypes);

TYPED_TEST(WriterReader, ReadsTheSampleIntactInEachRepresentation)
{
    using Sample = typename TypeParam::type;
    const Participant writing = loopbackParticipant();
    const Participant reading = loopbackParticipant();
    ASSERT_TRUE(writing && reading);
    fdds::TypeSupport type(new TypeParam());
    ASSERT_EQ(type.register_type(writing.get()), fdds::RETCODE_OK);
    ASSERT_EQ(type.register_type(reading.get()), fdds::RETCODE_OK);

    for (fdds::DataRepresentationId_t representation :
         {fdds::XCDR_DATA_REPRESENTATION, fdds::XCDR2_DATA_REPRESENTATION})
    {
        SCOPED_TRACE("representation " + std::to_string(representation));
        const std::string topicName = type.get_type_name() + "/" + std::to_string(representation);
        fdds::Topic* writerTopic = writing->create_topic(topicName, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
        fdds::Topic* readerTopic = reading->create_topic(topicName, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
        ASSERT_TRUE(writerTopic && readerTopic);

        fdds::DataWriterQos writerQos = fdds::DATAWRITER_QOS_DEFAULT;
        writerQos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        writerQos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
        writerQos.representation().m_value = {representation};
        fdds::DataReaderQos readerQos = fdds::DATAREADER_QOS_DEFAULT;
        readerQos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        readerQos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
        readerQos.representation().m_value = {representation};

        fdds::DataWriter* writer =
            writing->create_publisher(fdds::PUBLISHER_QOS_DEFAULT)->create_datawriter(writerTopic, writerQos);
        fdds::DataReader* reader =
            reading->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT)->create_datareader(readerTopic, readerQos);
        ASSERT_TRUE(writer && reader);

        const Sample sample = seededSample<Sample>(40 + representation, 17);
        ASSERT_EQ(writer->write(&sample), fdds::RETCODE_OK);
        ASSERT_TRUE(reader->wait_for_unread_message(fdds::Duration_t(20, 0))) << "nothing arrived";
        Sample read;
        fdds::SampleInfo info;
        ASSERT_EQ(reader->take_next_sample(&read, &info), fdds::RETCODE_OK);
        EXPECT_TRUE(info.valid_data);
        EXPECT_TRUE(read == sample);
    }
}

} // namespace
} // namespace vorn::test::dds

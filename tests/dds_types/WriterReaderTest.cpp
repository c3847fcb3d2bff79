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

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

template <typename T, typename List>
struct IndexOf;

template <typename T, typename... Rest>
struct IndexOf<T, std::tuple<T, Rest...>> : std::integral_constant<uint32_t, 0>
{
};

template <typename T, typename First, typename... Rest>
struct IndexOf<T, std::tuple<First, Rest...>>
    : std::integral_constant<uint32_t, 1 + IndexOf<T, std::tuple<Rest...>>::value>
{
};

/// A domain of each topic type's test alone: participants of tests that run side by side
/// would otherwise compete for the same ports. Domains this low keep every port below the
/// range from which the system hands out ephemeral ports.
template <typename PubSub>
uint32_t testDomain()
{
    return 30 + IndexOf<PubSub, TopicPubSubTypes<std::tuple>>::value;
}

/// A participant of the domain with the given id. Ids are fixed because the peers below reach
/// only the first few ids of the domain, and ids handed out automatically count the
/// participants of every test process running at the same time.
Participant loopbackParticipant(uint32_t domain, int32_t id)
{
    fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
    qos.wire_protocol().participant_id = id;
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
    return Participant(fdds::DomainParticipantFactory::get_instance()->create_participant(domain, qos));
}

/// The type support as Fast DDS uses it, noting the representation identifier of every
/// payload it reads, so that the test sees the sample go through the encoding.
template <typename PubSub>
class Observed : public PubSub
{
public:
    bool deserialize(rtps::SerializedPayload_t& payload, void* data) override
    {
        if (payload.length >= 2)
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            read_.push_back(payload.data[1]);
        }
        return PubSub::deserialize(payload, data);
    }

    /// The identifiers read since the last call.
    std::vector<uint8_t> takeRead()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(read_, {});
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> read_;
};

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

using TopicTypes = TopicPubSubTypes<::testing::Types>;
TYPED_TEST_SUITE(WriterReader, TopicTypes);

TYPED_TEST(WriterReader, ReadsTheSampleIntactInEachRepresentation)
{
    using Sample = typename TypeParam::type;
    const Participant writing = loopbackParticipant(testDomain<TypeParam>(), 0);
    const Participant reading = loopbackParticipant(testDomain<TypeParam>(), 1);
    ASSERT_TRUE(writing && reading);
    auto* observed = new Observed<TypeParam>();
    fdds::TypeSupport type(observed);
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
        // Under the default, preallocated history memory Fast DDS turns data sharing on by
        // itself for a bounded type, and through it the sample written before the reader
        // matched often never reaches the reader (most runs lose one of the seven bounded
        // types); with data sharing off it always arrives. The round trip is to go through
        // the transport anyway.
        writerQos.data_sharing().off();
        // Reusable rather than reserved payloads: a reserve pool frees a payload on the thread
        // that drops its last reference, counted by an atomic inside the uninstrumented library,
        // so the thread sanitizer sees the receive thread free a buffer that take() has decoded
        // without seeing the order between the two.
        writerQos.endpoint().history_memory_policy = rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        fdds::DataReaderQos readerQos = fdds::DATAREADER_QOS_DEFAULT;
        readerQos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        readerQos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
        readerQos.representation().m_value = {representation};
        readerQos.data_sharing().off();
        readerQos.endpoint().history_memory_policy = rtps::DYNAMIC_REUSABLE_MEMORY_MODE;

        fdds::DataWriter* writer =
            writing->create_publisher(fdds::PUBLISHER_QOS_DEFAULT)->create_datawriter(writerTopic, writerQos);
        fdds::DataReader* reader =
            reading->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT)->create_datareader(readerTopic, readerQos);
        ASSERT_TRUE(writer && reader);

        observed->takeRead();
        const Sample sample = seededSample<Sample>(40 + representation, 17);
        ASSERT_EQ(writer->write(&sample), fdds::RETCODE_OK);
        ASSERT_TRUE(reader->wait_for_unread_message(fdds::Duration_t(20, 0))) << "nothing arrived";
        Sample read;
        fdds::SampleInfo info;
        ASSERT_EQ(reader->take_next_sample(&read, &info), fdds::RETCODE_OK);
        EXPECT_TRUE(info.valid_data);
        EXPECT_TRUE(read == sample);
        // 1: XCDR1, plain; 9: XCDR2, delimited (little-endian hosts).
        EXPECT_EQ(observed->takeRead(),
                  std::vector<uint8_t>{static_cast<uint8_t>(representation == fdds::XCDR_DATA_REPRESENTATION ? 1 : 9)});
    }
}

} // namespace
} // namespace vorn::test::dds

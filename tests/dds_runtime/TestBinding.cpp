// Entry points of a small dds binding, as a generated dds binding library exports them: a
// publisher that writes the sample's number on the topic of its URI.
#include "DdsTestTypes.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/UriHelper.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/testing/TestSampleType.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

namespace {

using namespace eprosima::fastdds::dds;
using dov::kiv::dds::detail::DdsKiv;
// Inside a Publisher<T> the plain name is the interface's own.
using DdsPublisher = eprosima::fastdds::dds::Publisher;

// Holds the chain participant, topic, publisher, writer for one URI. Each child has to go before
// its parent, because Fast DDS refuses to delete a parent that still has children.
class SamplePublisher : public dov::kiv::ps::Publisher<ddstest::Sample> {
public:
    SamplePublisher(const std::shared_ptr<DdsKiv>& kiv, const std::string& uri)
        : m_kiv(kiv), m_participant(kiv->getDomainParticipant(uri, {})) {
        const std::string topicName = dov::kiv::dds::UriHelper::topic(uri, true);
        TypeSupport type(new dov::kiv::testing::TestSampleType);
        // Registration comes before the topic, which is created under the registered type name.
        if (type.register_type(m_participant.get()) != RETCODE_OK) {
            throw dov::kiv::KivException("Failed to register a DDS type. Uri: " + uri);
        }
        // The lambda runs only if the participant has no topic of this name yet, so several
        // publishers on one URI share the topic. The second half of the pair tells who created it
        // and is not needed here.
        m_topic = dov::kiv::dds::detail::ps::acquireTopic(m_participant, topicName, [&] {
                      return m_participant->create_topic(topicName, type.get_type_name(), TopicQos());
                  }).first;
        if (!m_topic) {
            throw dov::kiv::KivException("Failed to create topic with Uri: " + uri);
        }
        // The deleter's copy keeps the participant alive until the publisher has been deleted
        // through it; the writer's deleter holds the publisher in the same way.
        auto participant = m_participant;
        m_publisher.reset(m_participant->create_publisher(PublisherQos()),
                          [participant](DdsPublisher* publisher) { participant->delete_publisher(publisher); });
        auto publisher = m_publisher;
        DataWriterQos writerQos;
        // Reliable with transient-local lets a reader that asks for the same still get a stored
        // sample when it joins after the write.
        writerQos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        writerQos.durability().kind = TRANSIENT_LOCAL_DURABILITY_QOS;
        m_writer.reset(m_publisher->create_datawriter(m_topic.get(), writerQos),
                       [publisher](DataWriter* writer) { publisher->delete_datawriter(writer); });
    }

    // Calling close() a second time does nothing, since resetting an empty shared pointer has no
    // effect.
    ~SamplePublisher() override { close(); }

    std::shared_ptr<ddstest::Sample> createDataEntity() override { return std::make_shared<ddstest::Sample>(); }
    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return m_kiv; }
    // Must not be called after close(), which empties m_writer. The timeout is not used.
    void publish(const ddstest::Sample& data, const std::chrono::milliseconds&) override {
        dov::kiv::testing::TestSample sample{data.value};
        m_writer->write(&sample);
    }
    // The leading number is dropped and the sample goes out as in the other overload.
    void publish(double, const ddstest::Sample& data, const std::chrono::milliseconds& timeout) override {
        publish(data, timeout);
    }
    // Writer before publisher and topic, as both are still in use while the writer exists.
    void close() override {
        m_writer.reset();
        m_publisher.reset();
        m_topic.reset();
    }
    std::unique_ptr<dov::kiv::ps::InstancePublisher<ddstest::Sample>> createInstancePublisher(
        const ddstest::Sample&) override {
        throw dov::kiv::KivException("No instance publishers in the test binding");
    }

private:
    // Parents are declared before children. If the constructor throws, the destructor does not
    // run, and the members are released in reverse order, writer first.
    std::shared_ptr<DdsKiv> m_kiv;
    std::shared_ptr<DomainParticipant> m_participant;
    std::shared_ptr<Topic> m_topic;
    std::shared_ptr<DdsPublisher> m_publisher;
    std::shared_ptr<DataWriter> m_writer;
};

} // namespace

extern "C" {

// Nothing here keeps the pointer, so the caller has to delete the entity, as a ddstest::Sample.
void* generated_dds_DataEntity_ddstest_Sample() {
    return new ddstest::Sample{7};
}

void* generated_dds_Publisher_ddstest_Sample(const std::shared_ptr<DdsKiv>& kiv, const std::string& uri,
                                             const dov::kiv::Kiv::PsQosList&, const dov::kiv::Kiv::Properties&) {
    // The cast to the interface comes before the conversion to void*, so a caller must cast back
    // to exactly Publisher<ddstest::Sample>. The QoS list and the properties are ignored.
    return static_cast<dov::kiv::ps::Publisher<ddstest::Sample>*>(new SamplePublisher(kiv, uri));
}

}

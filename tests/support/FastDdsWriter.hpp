#pragma once

// A plain Fast DDS writer of the test's own, beside the binding, for the tests that feed DDS
// subscribers by hand or play a peer: it writes samples through the type support it is given,
// the binding's generated one or one that writes the bytes the test chose.

#include <Patience.hpp>

#include <dov/kiv/dds/detail/ps/Topics.hpp>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorn_test {

// A reliable KEEP_ALL writer's QoS, which loses nothing a test writes.
inline eprosima::fastdds::dds::DataWriterQos reliableWriterQos() {
    namespace fdds = eprosima::fastdds::dds;
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    return qos;
}

// Writes the samples of `Sample`, the data type of its type support.
template <typename Sample>
class FastDdsWriter {
public:
    // On a participant of the runtime, where it shares the runtime's topic of that name (a
    // participant holds a single topic of a name) or makes it.
    FastDdsWriter(std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant, const std::string& topicName,
                  eprosima::fastdds::dds::TypeSupport type,
                  const eprosima::fastdds::dds::DataWriterQos& qos = reliableWriterQos())
        : m_shared(std::move(participant)), m_participant(m_shared.get()) {
        const std::string typeName = registered(type);
        m_topic = dov::kiv::dds::detail::ps::acquireTopic(m_shared, topicName, [&] {
                      return m_shared->create_topic(topicName, typeName, eprosima::fastdds::dds::TOPIC_QOS_DEFAULT);
                  }).first;
        open(m_topic.get(), qos);
    }

    // On a participant of its own in `domain`.
    FastDdsWriter(uint32_t domain, const std::string& topicName, eprosima::fastdds::dds::TypeSupport type,
                  const eprosima::fastdds::dds::DataWriterQos& qos = reliableWriterQos()) {
        namespace fdds = eprosima::fastdds::dds;
        m_participant = fdds::DomainParticipantFactory::get_instance()->create_participant(
            domain, fdds::PARTICIPANT_QOS_DEFAULT);
        if (m_participant == nullptr) {
            throw std::runtime_error("no participant for the test's writer");
        }
        const std::string typeName = registered(type);
        open(m_participant->create_topic(topicName, typeName, fdds::TOPIC_QOS_DEFAULT), qos);
    }

    ~FastDdsWriter() { release(); }

    FastDdsWriter(const FastDdsWriter&) = delete;
    FastDdsWriter& operator=(const FastDdsWriter&) = delete;

    eprosima::fastdds::dds::ReturnCode_t write(const Sample& sample) { return m_writer->write(&sample); }

    eprosima::fastdds::dds::ReturnCode_t write(const Sample& sample, const eprosima::fastdds::dds::Time_t& stamp) {
        return m_writer->write_w_timestamp(&sample, eprosima::fastdds::dds::HANDLE_NIL, stamp);
    }

    eprosima::fastdds::dds::ReturnCode_t dispose(const Sample& key) {
        return m_writer->dispose(&key, eprosima::fastdds::dds::HANDLE_NIL);
    }

    eprosima::fastdds::dds::ReturnCode_t unregister(const Sample& key) {
        return m_writer->unregister_instance(&key, eprosima::fastdds::dds::HANDLE_NIL);
    }

    // Whether at least `readers` readers have matched the writer.
    bool matched(int32_t readers = 1) const {
        return eventually([&] {
            eprosima::fastdds::dds::PublicationMatchedStatus status;
            m_writer->get_publication_matched_status(status);
            return status.current_count >= readers;
        });
    }

    // Whether every matched reader has acknowledged everything written so far, within five
    // seconds.
    bool delivered() const {
        return m_writer->wait_for_acknowledgments(eprosima::fastdds::dds::Duration_t(5, 0)) ==
               eprosima::fastdds::dds::RETCODE_OK;
    }

private:
    std::string registered(eprosima::fastdds::dds::TypeSupport& type) {
        if (type.register_type(m_participant) != eprosima::fastdds::dds::RETCODE_OK) {
            release();
            throw std::runtime_error("the test's writer cannot register its type");
        }
        return type.get_type_name();
    }

    void open(eprosima::fastdds::dds::Topic* topic, const eprosima::fastdds::dds::DataWriterQos& qos) {
        m_publisher = m_participant->create_publisher(eprosima::fastdds::dds::PUBLISHER_QOS_DEFAULT);
        if (topic == nullptr || m_publisher == nullptr ||
            (m_writer = m_publisher->create_datawriter(topic, qos)) == nullptr) {
            release();
            throw std::runtime_error("no writer of the test's own");
        }
    }

    void release() noexcept {
        if (m_shared == nullptr) {
            if (m_participant != nullptr) {
                m_participant->delete_contained_entities();
                eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->delete_participant(m_participant);
                m_participant = nullptr;
            }
            return;
        }
        if (m_writer != nullptr) {
            m_publisher->delete_datawriter(m_writer);
            m_writer = nullptr;
        }
        if (m_publisher != nullptr) {
            m_participant->delete_publisher(m_publisher);
            m_publisher = nullptr;
        }
        m_topic.reset();
    }

    // Set when the participant is the runtime's; the writer then ends only what it made.
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> m_shared;
    eprosima::fastdds::dds::DomainParticipant* m_participant = nullptr;
    std::shared_ptr<eprosima::fastdds::dds::Topic> m_topic;
    eprosima::fastdds::dds::Publisher* m_publisher = nullptr;
    eprosima::fastdds::dds::DataWriter* m_writer = nullptr;
};

} // namespace vorn_test

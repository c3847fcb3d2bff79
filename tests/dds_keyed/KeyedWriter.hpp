#pragma once

// The keyed test type (ddskeyed.xml, generated as every topic type is) and a plain Fast DDS
// writer of it on a participant of the runtime, for the tests that feed DDS subscribers by
// hand: readings written with or without a source time, disposals and unregistrations.

#include <ddsimpl/ddskeyed/SensorReading.hpp>

#include <dov/kiv/dds/detail/ps/Topics.hpp>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorn::test::dds {

// The interface class of the keyed type, its DDS data entity and its DDS sample.
using KeyedSample = ::ddskeyed::SensorReading;
using KeyedSampleImpl = ::generated::ddsimpl::ddskeyed::SensorReading;
using KeyedSampleDds = ::generated::dds_::ddskeyed::SensorReading;

class KeyedWriter {
public:
    // A reliable KEEP_ALL writer of the topic `topicName`. It offers a deadline of 100 ms, so
    // that it also matches readers that ask for one (a reader asking for a deadline shorter
    // than the writer offers does not match it); readers without a deadline match it all
    // the same.
    KeyedWriter(std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant, const std::string& topicName)
        : m_participant(std::move(participant)) {
        namespace fdds = eprosima::fastdds::dds;
        fdds::TypeSupport type(new KeyedSampleImpl::DdsPubSubType());
        if (type.register_type(m_participant.get()) != fdds::RETCODE_OK) {
            throw std::runtime_error("the keyed type is not registered");
        }
        const std::string typeName = type.get_type_name();
        m_topic = dov::kiv::dds::detail::ps::acquireTopic(m_participant, topicName, [&] {
                      return m_participant->create_topic(topicName, typeName, fdds::TOPIC_QOS_DEFAULT);
                  }).first;
        m_publisher = m_participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
        qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        qos.deadline().period = fdds::Duration_t(0, 100000000);
        if (m_topic == nullptr || m_publisher == nullptr ||
            (m_writer = m_publisher->create_datawriter(m_topic.get(), qos)) == nullptr) {
            release();
            throw std::runtime_error("no writer of the keyed type");
        }
    }

    ~KeyedWriter() { release(); }

    KeyedWriter(const KeyedWriter&) = delete;
    KeyedWriter& operator=(const KeyedWriter&) = delete;

    // Writes a reading of `sensor`, stamped with `stamp` when it is a valid time.
    eprosima::fastdds::dds::ReturnCode_t write(uint32_t sensor, double value,
                                               const eprosima::fastdds::dds::Time_t& stamp =
                                                   eprosima::fastdds::dds::c_TimeInvalid) {
        const KeyedSampleDds sample = reading(sensor, value);
        if (stamp == eprosima::fastdds::dds::c_TimeInvalid) {
            return m_writer->write(&sample);
        }
        return m_writer->write_w_timestamp(&sample, eprosima::fastdds::dds::HANDLE_NIL, stamp);
    }

    eprosima::fastdds::dds::ReturnCode_t dispose(uint32_t sensor) {
        const KeyedSampleDds sample = reading(sensor, 0);
        return m_writer->dispose(&sample, eprosima::fastdds::dds::HANDLE_NIL);
    }

    eprosima::fastdds::dds::ReturnCode_t unregister(uint32_t sensor) {
        const KeyedSampleDds sample = reading(sensor, 0);
        return m_writer->unregister_instance(&sample, eprosima::fastdds::dds::HANDLE_NIL);
    }

    // Whether at least `readers` readers have matched the writer within five seconds.
    bool matched(int32_t readers = 1) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        eprosima::fastdds::dds::PublicationMatchedStatus status;
        m_writer->get_publication_matched_status(status);
        while (status.current_count < readers && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_writer->get_publication_matched_status(status);
        }
        return status.current_count >= readers;
    }

    // Whether every matched reader has acknowledged everything written so far, within five
    // seconds.
    bool delivered() const {
        return m_writer->wait_for_acknowledgments(eprosima::fastdds::dds::Duration_t(5, 0)) ==
               eprosima::fastdds::dds::RETCODE_OK;
    }

private:
    static KeyedSampleDds reading(uint32_t sensor, double value) {
        KeyedSampleDds sample;
        sample.sensor = sensor;
        sample.value = value;
        return sample;
    }

    void release() noexcept {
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

    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> m_participant;
    std::shared_ptr<eprosima::fastdds::dds::Topic> m_topic;
    eprosima::fastdds::dds::Publisher* m_publisher = nullptr;
    eprosima::fastdds::dds::DataWriter* m_writer = nullptr;
};

} // namespace vorn::test::dds

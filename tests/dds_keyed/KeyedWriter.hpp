#pragma once

// The keyed test type (ddskeyed.xml, generated as every topic type is) and a plain Fast DDS
// writer of it on a participant of the runtime, for the tests that feed DDS subscribers by
// hand: readings written with or without a source time, disposals and unregistrations.

#include <ddsimpl/ddskeyed/SensorReading.hpp>

#include <FastDdsWriter.hpp>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <memory>
#include <string>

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
        : m_writer(std::move(participant), topicName,
                   eprosima::fastdds::dds::TypeSupport(new KeyedSampleImpl::DdsPubSubType()), qos()) {}

    // Writes a reading of `sensor`, stamped with `stamp` when it is a valid time.
    eprosima::fastdds::dds::ReturnCode_t write(uint32_t sensor, double value,
                                               const eprosima::fastdds::dds::Time_t& stamp =
                                                   eprosima::fastdds::dds::c_TimeInvalid) {
        const KeyedSampleDds sample = reading(sensor, value);
        if (stamp == eprosima::fastdds::dds::c_TimeInvalid) {
            return m_writer.write(sample);
        }
        return m_writer.write(sample, stamp);
    }

    eprosima::fastdds::dds::ReturnCode_t dispose(uint32_t sensor) { return m_writer.dispose(reading(sensor, 0)); }

    eprosima::fastdds::dds::ReturnCode_t unregister(uint32_t sensor) {
        return m_writer.unregister(reading(sensor, 0));
    }

    // Whether at least `readers` readers have matched the writer.
    bool matched(int32_t readers = 1) const { return m_writer.matched(readers); }

    // Whether every matched reader has acknowledged everything written so far, within five
    // seconds.
    bool delivered() const { return m_writer.delivered(); }

private:
    static eprosima::fastdds::dds::DataWriterQos qos() {
        eprosima::fastdds::dds::DataWriterQos qos = vorn_test::reliableWriterQos();
        qos.deadline().period = eprosima::fastdds::dds::Duration_t(0, 100000000);
        return qos;
    }

    static KeyedSampleDds reading(uint32_t sensor, double value) {
        KeyedSampleDds sample;
        sample.sensor = sensor;
        sample.value = value;
        return sample;
    }

    vorn_test::FastDdsWriter<KeyedSampleDds> m_writer;
};

} // namespace vorn::test::dds

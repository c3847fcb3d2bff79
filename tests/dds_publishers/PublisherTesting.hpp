#pragma once

// What the DDS publisher tests share: samples filled from a seed, and a plain Fast DDS reader
// of a generated type on a participant of its own.

#include "Vornif_DdsCases.hpp"

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace vorn::test::ddspub {

namespace fdds = eprosima::fastdds::dds;

// Gives each member the next value of a sequence that starts at the seed.
class SeededFiller {
public:
    explicit SeededFiller(uint32_t seed) : m_next(seed) {}

    void operator()(bool& value) { value = (m_next++ % 2) == 1; }
    void operator()(uint8_t& value) { value = static_cast<uint8_t>(m_next++); }
    void operator()(uint32_t& value) { value = m_next++ * 2654435761u; }
    void operator()(float& value) { value = static_cast<float>(m_next++) * 0.25f - 3.0f; }
    void operator()(double& value) { value = static_cast<double>(m_next++) * 1e9 + 0.125; }
    void operator()(std::string& value) { value = "text-" + std::to_string(m_next++); }
    template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
    void operator()(E& value) {
        value = static_cast<E>(m_next++ % 3);
    }
    template <typename T, size_t N>
    void operator()(std::array<T, N>& values) {
        for (T& v : values) {
            (*this)(v);
        }
    }

private:
    uint32_t m_next;
};

template <typename Sample>
Sample seededSample(uint32_t seed) {
    Sample sample;
    SeededFiller filler(seed);
    generated::dds_::vornif::fillSample(sample, filler);
    return sample;
}

// Samples go through the network and the CDR code even between participants of one process.
inline void deliverThroughTheNetwork() {
    eprosima::fastdds::LibrarySettings settings;
    settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
    fdds::DomainParticipantFactory::get_instance()->set_library_settings(settings);
}

inline fdds::DataReaderQos reliableReaderQos() {
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    return qos;
}

// A reader of the topic on a participant of its own in the domain (with the factory's
// default participant QoS, loopback in these tests).
template <typename PubSub>
class PlainReader {
public:
    using Sample = typename PubSub::type;

    PlainReader(uint32_t domain, const std::string& topicName, const fdds::DataReaderQos& qos = reliableReaderQos()) {
        auto* factory = fdds::DomainParticipantFactory::get_instance();
        m_participant = factory->create_participant(domain, fdds::PARTICIPANT_QOS_DEFAULT);
        if (m_participant == nullptr) {
            throw std::runtime_error("no reading participant");
        }
        fdds::TypeSupport type(new PubSub());
        type.register_type(m_participant);
        m_topic = m_participant->create_topic(topicName, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
        m_subscriber = m_participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        m_reader = m_subscriber->create_datareader(m_topic, qos);
        if (m_reader == nullptr) {
            throw std::runtime_error("no reader");
        }
    }

    ~PlainReader() {
        m_participant->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(m_participant);
    }

    PlainReader(const PlainReader&) = delete;
    PlainReader& operator=(const PlainReader&) = delete;

    fdds::DataReader& reader() { return *m_reader; }

    bool waitForWriter(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        fdds::SubscriptionMatchedStatus status;
        while (std::chrono::steady_clock::now() < deadline) {
            m_reader->get_subscription_matched_status(status);
            if (status.current_count > 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The next valid sample with its information, if one comes within the time-out.
    std::optional<std::pair<Sample, fdds::SampleInfo>> take(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            Sample sample;
            fdds::SampleInfo info;
            while (m_reader->take_next_sample(&sample, &info) == fdds::RETCODE_OK) {
                if (info.valid_data) {
                    return std::make_pair(std::move(sample), info);
                }
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return std::nullopt;
            }
            m_reader->wait_for_unread_message(fdds::Duration_t(
                static_cast<int32_t>(0), static_cast<uint32_t>(std::min<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(), 100000000))));
        }
    }

private:
    fdds::DomainParticipant* m_participant = nullptr;
    fdds::Topic* m_topic = nullptr;
    fdds::Subscriber* m_subscriber = nullptr;
    fdds::DataReader* m_reader = nullptr;
};

// Publishes until the reader has a sample: a writer and a reader that match each other do so
// one after the other, and a volatile writer sends nothing to a reader it has not matched.
template <typename Publish, typename Reader>
auto publishUntilRead(Publish&& publish, Reader& reader, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    reader.waitForWriter();
    while (true) {
        publish();
        auto got = reader.take(std::chrono::milliseconds(200));
        if (got || std::chrono::steady_clock::now() >= deadline) {
            return got;
        }
    }
}

} // namespace vorn::test::ddspub

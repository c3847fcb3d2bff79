#pragma once

#include <kiv/dds/detail/ps/DataRepresentation.hpp>
#include <kiv/dds/detail/ps/DdsBasePubSub.hpp>
#include <kiv/dds/detail/ps/WritePath.hpp>
#include <kiv/ps/detail/SerializingPublisher.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/ps/InstancePublisher.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/util/EndRoster.hpp>
#include <dov/kiv/util/Properties.hpp>

#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace dov::kiv::dds::detail::ps {

template <typename T, typename ST>
class DdsPublisherDelegator;

// A sample as a publish takes it apart from the caller's entity (SerializingPublisher): a copy
// of the DDS sample, which Fast DDS serialises as it writes. A copy of the entity would also
// make the views and child entities of its members, which a write never uses.
template <typename S>
class DdsTakenSample final : public dov::kiv::ps::detail::SerializedSample {
public:
    explicit DdsTakenSample(const S& sample) : sample(sample) {}

    const S sample;
};

// The taken form of `sample`; nullptr for a sample of another binding.
template <typename T, typename ST>
std::unique_ptr<dov::kiv::ps::detail::SerializedSample> takeSample(const T& sample) {
    const auto* entity = dynamic_cast<const ST*>(&sample);
    if (entity == nullptr) {
        return nullptr;
    }
    return std::make_unique<DdsTakenSample<typename ST::DdsType>>(entity->getDdsSample());
}

template <typename ST>
const typename ST::DdsType& takenSample(dov::kiv::ps::detail::SerializedSample& taken) {
    return dynamic_cast<DdsTakenSample<typename ST::DdsType>&>(taken).sample;
}

// The topic, DDS publisher and data writer that a publisher writes through, made in this order
// and let go in the opposite one.
struct WriterParts {
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> publisher;
    std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
};

// Publishes samples of one topic on a data writer of its own. Made only by the publisher
// entry points, shared by its delegator and the instance publishers made through it.
//
// close() may run while other threads publish, from a subscriber's callback included: it marks
// the publisher closed, so that every publish after that fails as closed, and takes the writer
// once the writes under way have ended (WriterGate), however many threads keep publishing.
// Publishing holds no lock while it writes. Made as DdsPublisher, which the end of the process
// ends.
template <typename T, typename ST>
class DdsPublisherKind : private DdsBasePubSub<T, ST>,
                         public dov::kiv::ps::Publisher<T>,
                         public dov::kiv::ps::detail::SerializingPublisher<T> {
    using Base = DdsBasePubSub<T, ST>;
    friend class DdsPublisherDelegator<T, ST>;
    friend class InstanceDdsPublisher<T, ST>;

public:
    using Base::endRoster;

    DdsPublisherKind(const std::string& uri, const typename Base::QoSList& qos,
                     const dov::kiv::Kiv::Properties& properties,
                     const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                     const std::shared_ptr<dov::kiv::Kiv>& kiv)
        : Base(uri, qos, properties, participant),
          m_ackTimeout(dov::kiv::util::getLongProperty(properties, "dds.wait_for_ack.timeout_ms", 5000)),
          m_kiv(kiv) {
        createDdsEntities();
        LOG4CPLUS_TRACE(m_publisherLogger, "Publisher for " << uri << " created");
    }

    ~DdsPublisherKind() override {
        close();
        m_kiv.reset();
        m_publisher.reset();
    }

    using Base::checkState;

    // The process's end (DdsEnd): the close, which waits for the writes under way until the
    // end's deadline at the longest; whether every writer of the publisher and of its instance
    // publishers went.
    bool endAtExit(std::chrono::steady_clock::time_point) noexcept {
        try {
            close();
            bool clean = m_writes.gate.released();
            const std::lock_guard<std::mutex> lock(this->m_instancePublishersMutex);
            for (auto* instance : this->m_instancePublishers) {
                clean = instance->writerReleased() && clean;
            }
            return clean;
        } catch (...) {
            return false;
        }
    }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return m_kiv; }

    // Instance publishers are made by the delegator.
    std::unique_ptr<dov::kiv::ps::InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw dov::kiv::IllegalStateException("Not implemented");
    }

    void publish(const T& value, const std::chrono::milliseconds& timeout) override {
        write(nullptr, timeout,
              [&]() -> const auto& { return obtainImpl<T, ST>(value, m_publisherLogger).getDdsSample(); });
    }

    void publish(double timestamp, const T& value, const std::chrono::milliseconds& timeout) override {
        write(&timestamp, timeout,
              [&]() -> const auto& { return obtainImpl<T, ST>(value, m_publisherLogger).getDdsSample(); });
    }

    std::unique_ptr<dov::kiv::ps::detail::SerializedSample> serialize(const T& sample) const override {
        return takeSample<T, ST>(sample);
    }

    void publishSerialized(const double* timestamp, dov::kiv::ps::detail::SerializedSample& taken,
                           const std::chrono::milliseconds& timeout) override {
        write(timestamp, timeout, [&]() -> const auto& { return takenSample<ST>(taken); });
    }

    std::shared_ptr<T> createDataEntity() override {
        checkState();
        return createDataEntityInternal<T, ST>();
    }

    // Marks the publisher closed and closes the instance publishers made from it, both under
    // the list's lock, so that an instance publisher made meanwhile is refused (the delegator
    // checks the state under that lock); then deletes the writer after waiting for its
    // acknowledgements and lets the topic go. The DDS publisher stays until destruction. A
    // second call does nothing.
    void close() override {
        {
            std::lock_guard<std::mutex> lock(this->m_instancePublishersMutex);
            if (this->m_state.exchange(CLOSED) == CLOSED) {
                return;
            }
            for (auto* instance : this->m_instancePublishers) {
                instance->close();
            }
        }
        if (Base::leftToTheParent()) {
            return;
        }
        auto writer = m_writes.gate.close();
        auto topic = std::move(m_topic);
        writer.reset();
        topic.reset();
    }

private:
    void createDdsEntities() {
        auto parts = makeWriterParts(
            AckedDeletion{m_publisherLogger, m_ackTimeout, "Publisher waiting for acknowledgment failed",
                          "Writer waiting for acknowledgment failed"},
            1000, m_publisherLogger);
        m_topic = std::move(parts.topic);
        m_publisher = std::move(parts.publisher);
        m_writes.gate.open(std::move(parts.writer));
        this->m_state = INITIALIZED;
    }

    // The topic, DDS publisher and data writer of a publisher of this topic: this one's or one
    // of its instance publishers', each with DDS entities of its own (`depth` as createWriter
    // takes it).
    WriterParts makeWriterParts(const AckedDeletion& deletion, int32_t depth, log4cplus::Logger& logger) {
        WriterParts parts;
        parts.topic = this->createTopic().first;
        parts.publisher = deletion.ownPublisher(this->createPublisher(), this->m_participant);
        const auto period = this->qosDeadlinePeriod();
        parts.writer = deletion.ownWriter(createWriter(*parts.publisher, *parts.topic, this->getQosLibraryName(),
                                                       this->m_properties, period ? &*period : nullptr, depth,
                                                       logger),
                                          parts.publisher.get());
        return parts;
    }

    template <typename Sample>
    void write(const double* timestamp, const std::chrono::milliseconds& timeout, Sample&& sample) {
        m_writes.write([this] { checkState(); }, timestamp, timeout, eprosima::fastdds::dds::HANDLE_NIL,
                       std::forward<Sample>(sample));
    }

protected:
    log4cplus::Logger m_publisherLogger = log4cplus::Logger::getInstance("qem.kiv.dds.publisher");
    // "dds.wait_for_ack.timeout_ms", read once for the publisher and its instance publishers.
    long m_ackTimeout;
    std::shared_ptr<eprosima::fastdds::dds::Topic> m_topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> m_publisher;
    WritePath m_writes{m_publisherLogger,
                       WritePath::Texts{this->m_uri, "Negative timeout given to publish Uri:" + this->m_uri,
                                        "Writer failed to write for dds publisher Uri:" + this->m_uri,
                                        WritePath::Refusal::RUNTIME_ERROR}};
    std::shared_ptr<dov::kiv::Kiv> m_kiv;
};

// The topic publisher as it is made: ended by the end of the process.
template <typename T, typename ST>
using DdsPublisher = util::EndedWithTheProcess<DdsPublisherKind<T, ST>>;

// Publishes the samples of one key instance of a topic, with a DDS publisher and data writer
// of its own on the topic publisher's participant. Made by the delegator; the topic publisher
// lists it, closes it when it closes, and lives as long as it does.
template <typename T, typename ST>
class InstanceDdsPublisher : public dov::kiv::ps::InstancePublisher<T>,
                             public dov::kiv::ps::detail::SerializingPublisher<T> {
public:
    InstanceDdsPublisher(std::shared_ptr<DdsPublisherKind<T, ST>> parent, const T& key, long ackTimeoutMs)
        : m_parent(std::move(parent)), m_ackTimeout(ackTimeoutMs) {
        createDdsEntities(key);
    }

    // In a forked child the topic publisher's list and its lock are the parent's: left as they
    // are, with the topic publisher.
    ~InstanceDdsPublisher() override {
        close();
        if (!DdsEnd::forkedChild()) {
            std::lock_guard<std::mutex> lock(m_parent->m_instancePublishersMutex);
            m_parent->m_instancePublishers.remove(this);
        }
        DdsEnd::letGo(m_parent);
    }

    std::shared_ptr<T> createDataEntity() override {
        const auto pass = m_writes.gate.enter([this] { checkState(); });
        auto entity = createDataEntityInternal<T, ST>();
        ST& impl = obtainImpl<T, ST>(*entity, m_logger);
        const auto rc = pass.writer().get_key_value(&impl.getDdsSample(), m_instanceHandle);
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            const std::string message = "Getting instance key failed code:" + std::to_string(rc);
            LOG4CPLUS_ERROR(m_logger, "errMsg:" << message);
            throw std::runtime_error(message);
        }
        return entity;
    }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return m_parent->getKiv(); }

    void publish(const T& value, const std::chrono::milliseconds& timeout) override {
        write(nullptr, timeout, [&]() -> const auto& { return obtainImpl<T, ST>(value, m_logger).getDdsSample(); });
    }

    void publish(double timestamp, const T& value, const std::chrono::milliseconds& timeout) override {
        write(&timestamp, timeout,
              [&]() -> const auto& { return obtainImpl<T, ST>(value, m_logger).getDdsSample(); });
    }

    std::unique_ptr<dov::kiv::ps::detail::SerializedSample> serialize(const T& sample) const override {
        return takeSample<T, ST>(sample);
    }

    void publishSerialized(const double* timestamp, dov::kiv::ps::detail::SerializedSample& taken,
                           const std::chrono::milliseconds& timeout) override {
        write(timestamp, timeout, [&]() -> const auto& { return takenSample<ST>(taken); });
    }

    // Whether close() has let the writer go (the process's end asks).
    bool writerReleased() { return m_writes.gate.released(); }

    // Marks the instance publisher closed, deletes the writer once the writes under way have
    // ended, after waiting for its acknowledgements, and lets the topic go; the DDS publisher
    // stays until destruction. A second call does nothing.
    void close() override {
        if (m_closed.exchange(true)) {
            return;
        }
        if (DdsEnd::forkedChild()) {
            return;
        }
        auto writer = m_writes.gate.close();
        auto topic = std::move(m_topic);
        writer.reset();
        topic.reset();
    }

private:
    void createDdsEntities(const T& key) {
        auto parts = m_parent->makeWriterParts(
            AckedDeletion{m_logger, m_ackTimeout, "Instance publisher waiting for acknowledgment failed",
                          "Instance writer waiting for acknowledgment failed"},
            0, m_logger);
        m_topic = std::move(parts.topic);
        m_publisher = std::move(parts.publisher);
        const ST& impl = obtainImpl<T, ST>(key, m_logger);
        m_instanceHandle = parts.writer->register_instance(&impl.getDdsSample());
        m_writes.gate.open(std::move(parts.writer));
        if (m_instanceHandle == eprosima::fastdds::dds::HANDLE_NIL) {
            const std::string message = "Key instance not created";
            LOG4CPLUS_ERROR(m_logger, message);
            throw dov::kiv::IllegalStateException(message);
        }
    }

    void checkState() const {
        if (m_closed) {
            const std::string message = "InstancePublisher already closed";
            // Not once the process ends: the loggers may be gone.
            if (!util::ProcessEnd::begun()) {
                LOG4CPLUS_DEBUG(m_logger, message);
            }
            throw dov::kiv::IllegalStateException(message);
        }
    }

    template <typename Sample>
    void write(const double* timestamp, const std::chrono::milliseconds& timeout, Sample&& sample) {
        m_writes.write([this] { checkState(); }, timestamp, timeout, m_instanceHandle, std::forward<Sample>(sample));
    }

protected:
    log4cplus::Logger m_logger = log4cplus::Logger::getInstance("qem.kiv.dds.publisher");
    std::shared_ptr<DdsPublisherKind<T, ST>> m_parent;
    long m_ackTimeout;
    std::shared_ptr<eprosima::fastdds::dds::Topic> m_topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> m_publisher;
    WritePath m_writes{m_logger, WritePath::Texts{std::string(), "Negative timeout given to publish instance",
                                                  "Publish failed", WritePath::Refusal::ILLEGAL_STATE}};
    eprosima::fastdds::rtps::InstanceHandle_t m_instanceHandle;
    std::atomic<bool> m_closed{false};
};

} // namespace dov::kiv::dds::detail::ps

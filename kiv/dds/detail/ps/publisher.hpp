#pragma once

#include <kiv/dds/detail/ps/DataRepresentation.hpp>
#include <kiv/dds/detail/ps/ExitPart.hpp>
#include <kiv/dds/detail/ps/WriterGate.hpp>
#include <kiv/dds/detail/ps/basePubSub.hpp>
#include <kiv/ps/detail/SerializingPublisher.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/ps/InstancePublisher.hpp>
#include <dov/kiv/ps/Publisher.hpp>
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

// How long a teardown waits for acknowledgements, as Fast DDS counts it; beyond its range
// the wait is unbounded rather than a wrapped, shorter one.
inline eprosima::fastdds::dds::Duration_t ackWait(long timeoutMs) {
    const long double seconds = static_cast<long double>(timeoutMs) / 1000.0L;
    if (seconds >= static_cast<long double>(std::numeric_limits<int32_t>::max())) {
        return eprosima::fastdds::dds::c_TimeInfinite;
    }
    return eprosima::fastdds::dds::Time_t(seconds);
}

// A source timestamp in seconds as a DDS time: the whole seconds below it and the
// nanoseconds of the fraction, cut toward zero. A timestamp that is not finite, or whose
// seconds do not fit DDS's signed 32-bit count, has no DDS form and is refused, naming the
// publisher's URI when there is one; only then is any text built.
inline eprosima::fastdds::dds::Time_t toSourceTime(double timestamp, const std::string& uri) {
    const double seconds = std::floor(timestamp);
    if (!std::isfinite(timestamp) || seconds < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        seconds > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        throw dov::kiv::KivException("Source timestamp " + std::to_string(timestamp) + " has no DDS time" +
                                     (uri.empty() ? std::string() : " Uri:" + uri));
    }
    eprosima::fastdds::dds::Time_t time;
    time.seconds = static_cast<int32_t>(seconds);
    time.nanosec = static_cast<uint32_t>((timestamp - seconds) * 1000000000.0);
    return time;
}

// The DDS-publisher and data-writer deleters of the publishers: wait for acknowledgements up
// to the time-out (0 or less: no wait), log a failed wait at WARN with its code as it comes,
// delete, and log a failed deletion at ERROR. They capture what they use, so they read no
// member of an entity that is being destroyed, and they never throw.
struct DdsDeleters {
    log4cplus::Logger logger;
    long ackTimeoutMs;
    const char* publisherWaitText;
    const char* writerWaitText;

private:
    // The deleter of an Entity that `remove` deletes through its parent; `name` names it in
    // the texts of a failed deletion.
    template <typename Entity, typename Remove>
    auto deleter(const char* waitText, const char* name, Remove remove) const {
        return [self = *this, waitText, name, remove = std::move(remove)](Entity* entity) noexcept {
            const ProcessEnd::Deleting deleting;
            if (!deleting.allowed()) {
                return;
            }
            try {
                if (self.ackTimeoutMs > 0) {
                    const auto rc = entity->wait_for_acknowledgments(ackWait(self.ackTimeoutMs));
                    if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                        LOG4CPLUS_WARN(self.logger, waitText << " code:" << rc);
                    }
                }
                const auto rc = remove(entity);
                if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                    LOG4CPLUS_ERROR(self.logger, "Failed to delete " << name << " code:" << rc);
                }
            } catch (...) {
                LOG4CPLUS_ERROR(self.logger, "Failed to delete " << name);
            }
        };
    }

public:
    auto publisherDeleter(std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant) const {
        return deleter<eprosima::fastdds::dds::Publisher>(
            publisherWaitText, "publisher", [participant = std::move(participant)](auto* publisher) {
                return participant->delete_publisher(publisher);
            });
    }

    // `publisher` outlives the writer: its owner releases the writer first.
    auto writerDeleter(eprosima::fastdds::dds::Publisher* publisher) const {
        return deleter<eprosima::fastdds::dds::DataWriter>(
            writerWaitText, "data writer", [publisher](auto* writer) { return publisher->delete_datawriter(writer); });
    }
};

// The data writer of a publisher on `topic`: from the XML profile of data writers when the
// properties name a profile library, else with history KEEP_ALL (of `depth`, when given) in
// dynamically reserved memory and the Deadline of the QoS list as its period; either way with
// the data representation the properties name (DataRepresentation.hpp).
inline eprosima::fastdds::dds::DataWriter* createWriter(eprosima::fastdds::dds::Publisher& publisher,
                                                        eprosima::fastdds::dds::Topic& topic, const char* library,
                                                        const dov::kiv::Kiv::Properties& properties,
                                                        std::chrono::milliseconds deadline, int32_t depth,
                                                        log4cplus::Logger& logger) {
    using namespace eprosima::fastdds::dds;
    std::optional<DataRepresentationId_t> representation;
    try {
        representation = writerRepresentation(properties, topic.get_name());
    } catch (const dov::kiv::KivException& e) {
        LOG4CPLUS_ERROR(logger, e.what());
        throw;
    }
    DataWriter* writer = nullptr;
    std::string message;
    if (library != nullptr) {
        // The profile's QoS is read rather than created from, so that the representation,
        // which Fast DDS's XML cannot express, goes on top of it.
        const std::string profile = getProfileNameByProfileType(ProfileType::DATA_WRITER, properties);
        DataWriterQos qos;
        if (publisher.get_datawriter_qos_from_profile(profile, qos) == RETCODE_OK) {
            setWriterRepresentation(qos, representation);
            writer = publisher.create_datawriter(&topic, qos, nullptr, allStatuses(), nullptr);
        }
        message = "Failed to create writer with profile:" + profile;
    } else {
        DataWriterQos qos;
        if (deadline.count() > 0) {
            qos.deadline().period = deadlinePeriod(deadline);
        }
        qos.history().kind = KEEP_ALL_HISTORY_QOS;
        if (depth > 0) {
            qos.history().depth = depth;
        }
        qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
        setWriterRepresentation(qos, representation);
        writer = publisher.create_datawriter(&topic, qos, nullptr, allStatuses(), nullptr);
        message = "Failed to create writer";
    }
    if (writer == nullptr) {
        LOG4CPLUS_ERROR(logger, message);
        throw std::runtime_error(message);
    }
    return writer;
}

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

// Publishes samples of one topic on a data writer of its own. Made only by the publisher
// entry points, shared by its delegator and the instance publishers made through it.
//
// close() may run while other threads publish, from a subscriber's callback included: it marks
// the publisher closed, so that every publish after that fails as closed, and takes the writer
// once the writes under way have ended (WriterGate), however many threads keep publishing.
// Publishing holds no lock while it writes.
template <typename T, typename ST>
class DdsPublisher : private DdsBasePubSub<T, ST>,
                     public dov::kiv::ps::Publisher<T>,
                     public dov::kiv::ps::detail::SerializingPublisher<T> {
    using Base = DdsBasePubSub<T, ST>;
    friend class DdsPublisherDelegator<T, ST>;
    friend class InstanceDdsPublisher<T, ST>;

public:
    DdsPublisher(const std::string& uri, const typename Base::QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                 const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                 const std::shared_ptr<dov::kiv::Kiv>& kiv)
        : Base(uri, qos, properties, participant),
          m_ackTimeout(dov::kiv::util::getLongProperty(properties, "dds.wait_for_ack.timeout_ms", 5000)),
          m_kiv(kiv) {
        createDdsEntities();
        ProcessEnd::enlist(m_exitPart);
        LOG4CPLUS_TRACE(m_publisherLogger, "Publisher for " << uri << " created");
    }

    ~DdsPublisher() override {
        m_exitPart->forget();
        close();
        m_kiv.reset();
        m_publisher.reset();
    }

    using Base::checkState;

    // The process's end (ProcessEnd): the close, which waits for the writes under way until the
    // end's deadline at the longest; whether every writer of the publisher and of its instance
    // publishers went.
    bool endAtExit(std::chrono::steady_clock::time_point) noexcept {
        try {
            close();
            bool clean = m_writerGate.released();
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
        if (ProcessEnd::forkedChild()) {
            return;
        }
        auto writer = m_writerGate.close();
        auto topic = std::move(m_topic);
        writer.reset();
        topic.reset();
    }

private:
    void createDdsEntities() {
        m_topic = this->createTopic().first;
        m_publisher = std::shared_ptr<eprosima::fastdds::dds::Publisher>(
            this->createPublisher(), deleters().publisherDeleter(this->m_participant));
        const auto deadline = Base::getDeadlineAndLatencyDuration(this->m_qos).first;
        m_writerGate.open(std::shared_ptr<eprosima::fastdds::dds::DataWriter>(
            createWriter(*m_publisher, *m_topic, this->getQosLibraryName(), this->m_properties, deadline, 1000,
                         m_publisherLogger),
            deleters().writerDeleter(m_publisher.get())));
        this->m_state = INITIALIZED;
    }

    DdsDeleters deleters() const {
        return DdsDeleters{m_publisherLogger, m_ackTimeout, "Publisher waiting for acknowledgment failed",
                           "Writer waiting for acknowledgment failed"};
    }

    void checkTimeout(const std::chrono::milliseconds& timeout) const {
        if (timeout.count() < 0) {
            throw dov::kiv::KivException("Negative timeout given to publish Uri:" + this->m_uri);
        }
    }

    // Writes the sample that `sample()` gives once the publisher's state, the time-out and
    // the timestamp have been checked, in this order.
    template <typename Sample>
    void write(const double* timestamp, const std::chrono::milliseconds& timeout, Sample sample) {
        const auto pass = m_writerGate.enter([this] { checkState(); });
        checkTimeout(timeout);
        if (timestamp == nullptr) {
            checkWrite(pass.writer().write(&sample(), eprosima::fastdds::dds::HANDLE_NIL));
            return;
        }
        const auto time = toSourceTime(*timestamp, this->m_uri);
        checkWrite(pass.writer().write_w_timestamp(&sample(), eprosima::fastdds::dds::HANDLE_NIL, time));
    }

    void checkWrite(eprosima::fastdds::dds::ReturnCode_t rc) {
        if (rc == eprosima::fastdds::dds::RETCODE_OK) {
            return;
        }
        const std::string message =
            "Writer failed to write for dds publisher Uri:" + this->m_uri + " code:" + std::to_string(rc);
        LOG4CPLUS_ERROR(m_publisherLogger, "errMsg:" << message);
        throw std::runtime_error(message);
    }

protected:
    log4cplus::Logger m_publisherLogger = log4cplus::Logger::getInstance("qem.kiv.dds.publisher");
    long m_ackTimeout;
    std::shared_ptr<eprosima::fastdds::dds::Topic> m_topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> m_publisher;
    // The data writer, between the writes and close.
    WriterGate m_writerGate;
    std::shared_ptr<dov::kiv::Kiv> m_kiv;
    const std::shared_ptr<ExitPart<DdsPublisher>> m_exitPart = std::make_shared<ExitPart<DdsPublisher>>(this);
};

// Publishes the samples of one key instance of a topic, with a DDS publisher and data writer
// of its own on the topic publisher's participant. Made by the delegator; the topic publisher
// lists it, closes it when it closes, and lives as long as it does.
template <typename T, typename ST>
class InstanceDdsPublisher : public dov::kiv::ps::InstancePublisher<T>,
                             public dov::kiv::ps::detail::SerializingPublisher<T> {
public:
    InstanceDdsPublisher(std::shared_ptr<DdsPublisher<T, ST>> parent, const T& key, long ackTimeoutMs)
        : m_parent(std::move(parent)), m_ackTimeout(ackTimeoutMs) {
        createDdsEntities(key);
    }

    ~InstanceDdsPublisher() override {
        close();
        std::lock_guard<std::mutex> lock(m_parent->m_instancePublishersMutex);
        m_parent->m_instancePublishers.remove(this);
    }

    std::shared_ptr<T> createDataEntity() override {
        const auto pass = m_writerGate.enter([this] { checkState(); });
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
    bool writerReleased() { return m_writerGate.released(); }

    // Marks the instance publisher closed, deletes the writer once the writes under way have
    // ended, after waiting for its acknowledgements, and lets the topic go; the DDS publisher
    // stays until destruction. A second call does nothing.
    void close() override {
        if (m_closed.exchange(true)) {
            return;
        }
        if (ProcessEnd::forkedChild()) {
            return;
        }
        auto writer = m_writerGate.close();
        auto topic = std::move(m_topic);
        writer.reset();
        topic.reset();
    }

private:
    void createDdsEntities(const T& key) {
        DdsPublisher<T, ST>& parent = *m_parent;
        m_topic = parent.createTopic().first;
        const DdsDeleters deleters{m_logger, m_ackTimeout, "Instance publisher waiting for acknowledgment failed",
                                   "Instance writer waiting for acknowledgment failed"};
        m_publisher = std::shared_ptr<eprosima::fastdds::dds::Publisher>(
            parent.createPublisher(), deleters.publisherDeleter(parent.m_participant));
        const auto deadline = DdsPublisher<T, ST>::Base::getDeadlineAndLatencyDuration(parent.m_qos).first;
        std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer(
            createWriter(*m_publisher, *m_topic, parent.getQosLibraryName(), parent.m_properties, deadline, 0, m_logger),
            deleters.writerDeleter(m_publisher.get()));
        const ST& impl = obtainImpl<T, ST>(key, m_logger);
        m_instanceHandle = writer->register_instance(&impl.getDdsSample());
        m_writerGate.open(std::move(writer));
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
            if (!ProcessEnd::ending()) {
                LOG4CPLUS_DEBUG(m_logger, message);
            }
            throw dov::kiv::IllegalStateException(message);
        }
    }

    static void checkTimeout(const std::chrono::milliseconds& timeout) {
        if (timeout.count() < 0) {
            throw dov::kiv::KivException("Negative timeout given to publish instance");
        }
    }

    // As the topic publisher's write, on the key instance.
    template <typename Sample>
    void write(const double* timestamp, const std::chrono::milliseconds& timeout, Sample sample) {
        const auto pass = m_writerGate.enter([this] { checkState(); });
        checkTimeout(timeout);
        if (timestamp == nullptr) {
            checkWrite(pass.writer().write(&sample(), m_instanceHandle));
            return;
        }
        const auto time = toSourceTime(*timestamp, std::string());
        checkWrite(pass.writer().write_w_timestamp(&sample(), m_instanceHandle, time));
    }

    void checkWrite(eprosima::fastdds::dds::ReturnCode_t rc) {
        if (rc == eprosima::fastdds::dds::RETCODE_OK) {
            return;
        }
        const std::string message = "Publish failed code:" + std::to_string(rc);
        LOG4CPLUS_ERROR(m_logger, "errMsg:" << message);
        throw dov::kiv::IllegalStateException(message);
    }

protected:
    log4cplus::Logger m_logger = log4cplus::Logger::getInstance("qem.kiv.dds.publisher");
    std::shared_ptr<DdsPublisher<T, ST>> m_parent;
    long m_ackTimeout;
    std::shared_ptr<eprosima::fastdds::dds::Topic> m_topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> m_publisher;
    // The data writer, between the writes and close.
    WriterGate m_writerGate;
    eprosima::fastdds::rtps::InstanceHandle_t m_instanceHandle;
    std::atomic<bool> m_closed{false};
};

} // namespace dov::kiv::dds::detail::ps

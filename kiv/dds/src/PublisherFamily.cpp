#include <kiv/dds/detail/ps/PublisherFamily.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/Properties.hpp>

#include <log4cplus/loggingmacros.h>

#include <stdexcept>
#include <string>

namespace dov::kiv::dds::detail::ps {

FamilyWriter::FamilyWriter(log4cplus::Logger logger, WritePath::Texts texts)
    : logger(logger), writes(std::move(logger), std::move(texts)) {}

FamilyWriter::~FamilyWriter() = default;

void FamilyWriter::open(WriterParts parts) {
    topic = std::move(parts.topic);
    publisher = std::move(parts.publisher);
    writes.gate.open(std::move(parts.writer));
}

void FamilyWriter::release() {
    auto writer = writes.gate.close();
    auto released = std::move(topic);
    writer.reset();
    released.reset();
}

FamilyInstance::FamilyInstance(log4cplus::Logger logger)
    : writer(std::move(logger), WritePath::Texts{std::string(), "Negative timeout given to publish instance",
                                                 "Publish failed", WritePath::Refusal::ILLEGAL_STATE}) {}

FamilyInstance::~FamilyInstance() = default;

void FamilyInstance::open(TopicPublisherCore& family, const void* key) {
    auto parts = family.makeWriterParts(writer.logger, "Instance publisher waiting for acknowledgment failed",
                                        "Instance writer waiting for acknowledgment failed", 0);
    writer.instance = parts.writer->register_instance(key);
    writer.open(std::move(parts));
    if (writer.instance == eprosima::fastdds::dds::HANDLE_NIL) {
        const std::string message = "Key instance not created";
        LOG4CPLUS_ERROR(writer.logger, message);
        throw dov::kiv::IllegalStateException(message);
    }
}

void FamilyInstance::checkState() const {
    if (closed) {
        const std::string message = "InstancePublisher already closed";
        if (!util::ProcessEnd::begun()) {
            LOG4CPLUS_DEBUG(writer.logger, message);
        }
        throw dov::kiv::IllegalStateException(message);
    }
}

void FamilyInstance::close() {
    if (closed.exchange(true)) {
        return;
    }
    if (DdsEnd::forkedChild()) {
        return;
    }
    writer.release();
}

TopicPublisherCore::TopicPublisherCore(const std::string& uri, const QoSList& qos,
                                       const dov::kiv::Kiv::Properties& properties,
                                       const std::shared_ptr<DomainParticipant>& participant,
                                       eprosima::fastdds::dds::TypeSupport typeSupport,
                                       const std::shared_ptr<dov::kiv::Kiv>& kiv)
    : TopicEntity(uri, qos, properties, participant, std::move(typeSupport)),
      m_ackTimeout(dov::kiv::util::getLongProperty(properties, "dds.wait_for_ack.timeout_ms", 5000)),
      m_writer(log4cplus::Logger::getInstance("qem.kiv.dds.publisher"),
               WritePath::Texts{m_uri, "Negative timeout given to publish Uri:" + m_uri,
                                "Writer failed to write for dds publisher Uri:" + m_uri,
                                WritePath::Refusal::RUNTIME_ERROR}),
      m_kiv(kiv) {
    m_writer.open(makeWriterParts(m_writer.logger, "Publisher waiting for acknowledgment failed",
                                  "Writer waiting for acknowledgment failed", 1000));
    m_state = INITIALIZED;
    LOG4CPLUS_TRACE(m_writer.logger, "Publisher for " << uri << " created");
}

TopicPublisherCore::~TopicPublisherCore() { closeFamily(); }

bool TopicPublisherCore::endAtExit(std::chrono::steady_clock::time_point) noexcept {
    try {
        closeFamily();
        bool clean = m_writer.released();
        const std::lock_guard<std::mutex> lock(m_instancesMutex);
        for (auto* instance : m_instances) {
            clean = instance->writerReleased() && clean;
        }
        return clean;
    } catch (...) {
        return false;
    }
}

void TopicPublisherCore::closeFamily() {
    {
        const std::lock_guard<std::mutex> lock(m_instancesMutex);
        if (m_state.exchange(CLOSED) == CLOSED) {
            return;
        }
        for (auto* instance : m_instances) {
            instance->close();
        }
    }
    if (leftToTheParent()) {
        return;
    }
    m_writer.release();
}

void TopicPublisherCore::admitInstance(const util::ProcessEnd::Pass& making) const {
    checkState();
    if (!making.started()) {
        throw dov::kiv::IllegalStateException("Entity closed Uri: " + m_uri);
    }
}

bool TopicPublisherCore::listInstance(FamilyInstance& instance) {
    const std::lock_guard<std::mutex> lock(m_instancesMutex);
    if (m_state.load() == CLOSED) {
        return false;
    }
    m_instances.push_back(&instance);
    return true;
}

void TopicPublisherCore::refuseInstance() const {
    checkState();
    throw dov::kiv::IllegalStateException("Entity closed");
}

void TopicPublisherCore::unlistInstance(FamilyInstance& instance) noexcept {
    if (DdsEnd::forkedChild()) {
        return;
    }
    const std::lock_guard<std::mutex> lock(m_instancesMutex);
    m_instances.remove(&instance);
}

WriterParts TopicPublisherCore::makeWriterParts(log4cplus::Logger& logger, const char* publisherWaitText,
                                                const char* writerWaitText, int32_t depth) {
    const AckedDeletion deletion{logger, m_ackTimeout, publisherWaitText, writerWaitText};
    WriterParts parts;
    parts.topic = createTopic().first;
    parts.publisher = deletion.ownPublisher(createPublisher(), m_participant);
    const auto period = qosDeadlinePeriod();
    parts.writer = deletion.ownWriter(createWriter(*parts.publisher, *parts.topic, getQosLibraryName(), m_properties,
                                                   period ? &*period : nullptr, depth, logger),
                                      parts.publisher.get());
    return parts;
}

} // namespace dov::kiv::dds::detail::ps

/*
 * Publishes samples of one topic through a family writer and through instance publishers that each
 * own a further writer bound to one key. The family builds the topic, publisher and writer both
 * for itself and for its instances, and lists the instances by raw pointer. One mutex covers that
 * list together with the change to CLOSED, so an instance is either listed in time to be closed
 * with the family or turned away. Closing goes from the instances to the family's own writer, and
 * a repeated close does nothing.
 */
#include "FamilyWriter.hpp"

#include <kiv/dds/detail/ps/PublisherFamily.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/Properties.hpp>

#include <log4cplus/loggingmacros.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// The member copies the logger before the parameter is moved into Impl, which holds only while
// logger is declared ahead of parts.
FamilyWriter::FamilyWriter(log4cplus::Logger logger, WriteTexts texts)
    : logger(logger), parts(std::make_unique<Impl>(std::move(logger), std::move(texts))) {}

FamilyWriter::~FamilyWriter() = default;

void FamilyWriter::write(FunctionRef<void()> check, const double* timestamp, const std::chrono::milliseconds& timeout,
                         FunctionRef<const void*()> sample) {
    // For an instance publisher, parts->instance is the handle that FamilyInstance::open
    // registered, so its samples go out under that key.
    parts->writes.write(check, timestamp, timeout, parts->instance, sample);
}

FamilyInstance::FamilyInstance(log4cplus::Logger logger)
    : writer(std::move(logger), WriteTexts{std::string(), "Negative timeout given to publish instance",
                                           "Publish failed", WriteRefusal::ILLEGAL_STATE}) {}

FamilyInstance::~FamilyInstance() = default;

void FamilyInstance::open(TopicPublisherCore& family, const void* key) {
    auto parts = family.makeWriterParts(writer.logger, "Instance publisher waiting for acknowledgment failed",
                                        "Instance writer waiting for acknowledgment failed", 0);
    auto& own = writer.impl();
    own.instance = parts.writer->register_instance(key);
    // Moves the parts away, so the registration above has to use parts.writer first.
    own.open(std::move(parts));
    if (own.instance == eprosima::fastdds::dds::HANDLE_NIL) {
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
    // The exchange lets one caller through, so a close by the user and one by the family, even at
    // the same time, release the writer once.
    if (closed.exchange(true)) {
        return;
    }
    // In a forked child the instance counts as closed, but its writer is not touched.
    if (DdsEnd::forkedChild()) {
        return;
    }
    writer.impl().release();
}

void FamilyInstance::keyInto(void* sample) {
    auto& own = writer.impl();
    // The state is checked as part of entering the gate, and the pass is held until get_key_value
    // has returned.
    const auto pass = own.writes.gate.enter([this] { checkState(); });
    const auto rc = pass.writer().get_key_value(sample, own.instance);
    if (rc != eprosima::fastdds::dds::RETCODE_OK) {
        const std::string message = "Getting instance key failed code:" + std::to_string(rc);
        LOG4CPLUS_ERROR(writer.logger, "errMsg:" << message);
        throw std::runtime_error(message);
    }
}

bool FamilyInstance::writerReleased() { return writer.impl().released(); }

TopicPublisherCore::TopicPublisherCore(const std::string& uri, const QoSList& qos,
                                       const dov::kiv::Kiv::Properties& properties,
                                       const std::shared_ptr<DomainParticipant>& participant,
                                       eprosima::fastdds::dds::TypeSupport typeSupport,
                                       const std::shared_ptr<dov::kiv::Kiv>& kiv)
    : TopicEntity(uri, qos, properties, participant, std::move(typeSupport)),
      m_ackTimeout(dov::kiv::util::getLongProperty(properties, "dds.wait_for_ack.timeout_ms", 5000)),
      m_writer(log4cplus::Logger::getInstance("qem.kiv.dds.publisher"),
               WriteTexts{m_uri, "Negative timeout given to publish Uri:" + m_uri,
                          "Writer failed to write for dds publisher Uri:" + m_uri, WriteRefusal::RUNTIME_ERROR}),
      m_kiv(kiv) {
    m_writer.impl().open(makeWriterParts(m_writer.logger, "Publisher waiting for acknowledgment failed",
                                  "Writer waiting for acknowledgment failed", 1000));
    m_state = INITIALIZED;
    LOG4CPLUS_TRACE(m_writer.logger, "Publisher for " << uri << " created");
}

TopicPublisherCore::~TopicPublisherCore() { closeFamily(); }

bool TopicPublisherCore::endAtExit(std::chrono::steady_clock::time_point) noexcept {
    try {
        closeFamily();
        bool clean = m_writer.impl().released();
        const std::lock_guard<std::mutex> lock(m_instancesMutex);
        for (auto* instance : m_instances) {
            // writerReleased() stands before clean so that each instance is asked even after one
            // has answered false.
            clean = instance->writerReleased() && clean;
        }
        return clean;
    } catch (...) {
        return false;
    }
}

void TopicPublisherCore::closeFamily() {
    {
        // Released before endAtExit locks the same mutex, which is not recursive. An instance's
        // close() must not take it either, as it is called below with the lock held.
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
    m_writer.impl().release();
}

void TopicPublisherCore::admitInstance(const util::ProcessEnd::Pass& making) const {
    checkState();
    // An instance whose making would start after the process's end has begun is refused as on a
    // closed publisher.
    if (!making.started()) {
        throw dov::kiv::IllegalStateException("Entity closed Uri: " + m_uri);
    }
}

bool TopicPublisherCore::listInstance(FamilyInstance& instance) {
    const std::lock_guard<std::mutex> lock(m_instancesMutex);
    // Checked under the lock that closeFamily holds while it sets CLOSED; tested outside it, an
    // instance could be added after the closing loop and stay open.
    if (m_state.load() == CLOSED) {
        return false;
    }
    m_instances.push_back(&instance);
    return true;
}

// Does not return: if checkState() finds nothing to throw for, the general exception follows.
void TopicPublisherCore::refuseInstance() const {
    checkState();
    throw dov::kiv::IllegalStateException("Entity closed");
}

void TopicPublisherCore::unlistInstance(FamilyInstance& instance) noexcept {
    // A mutex copied by fork may be held by a thread that does not exist in the child, so locking
    // it there could block for good.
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
    // The deadline is passed as a pointer into the local period, null when there is none, so it is
    // valid only during this call.
    parts.writer = deletion.ownWriter(createWriter(*parts.publisher, *parts.topic, getQosLibraryName(), m_properties,
                                                   period ? &*period : nullptr, depth, logger),
                                      parts.publisher.get());
    return parts;
}

} // namespace dov::kiv::dds::detail::ps

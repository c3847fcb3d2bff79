#include "DataRepresentation.hpp"
#include "EntityStatuses.hpp"
#include "ParentDeletion.hpp"
#include "WritePath.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/util/Deadline.hpp>

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>

#include <log4cplus/loggingmacros.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

fdds::Duration_t ackWait(long timeoutMs) {
    const long double seconds = static_cast<long double>(timeoutMs) / 1000.0L;
    if (seconds >= static_cast<long double>(std::numeric_limits<int32_t>::max())) {
        return fdds::c_TimeInfinite;
    }
    return fdds::Time_t(seconds);
}

fdds::Time_t toSourceTime(double timestamp, const std::string& uri) {
    const double seconds = std::floor(timestamp);
    if (!std::isfinite(timestamp) || seconds < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        seconds > static_cast<double>(std::numeric_limits<int32_t>::max())) {
        throw dov::kiv::KivException("Source timestamp " + std::to_string(timestamp) + " has no DDS time" +
                                     (uri.empty() ? std::string() : " Uri:" + uri));
    }
    fdds::Time_t time;
    time.seconds = static_cast<int32_t>(seconds);
    time.nanosec = static_cast<uint32_t>((timestamp - seconds) * 1000000000.0);
    return time;
}

namespace {

// Waits for the acknowledgements of `entity` (a DDS publisher or data writer) as AckedDeletion
// says, then deletes it with `remove`.
template <typename Entity, typename Remove>
fdds::ReturnCode_t acknowledgedThenRemoved(Entity* entity, const AckedDeletion& rule, const char* waitText,
                                           const Remove& remove) {
    if (rule.ackTimeoutMs > 0) {
        const auto rc = entity->wait_for_acknowledgments(ackWait(rule.ackTimeoutMs));
        if (rc != fdds::RETCODE_OK) {
            LOG4CPLUS_WARN(rule.logger, waitText << " code:" << rc);
        }
    }
    return remove(entity);
}

fdds::DataWriter* makeWriter(fdds::Publisher& publisher, fdds::Topic& topic, const fdds::DataWriterQos& qos) {
    const std::lock_guard<std::mutex> one(endpointChanges());
    return publisher.create_datawriter(&topic, qos, nullptr, allStatuses(), nullptr);
}

} // namespace

AckedDeletion::~AckedDeletion() = default;

std::shared_ptr<fdds::Publisher> AckedDeletion::ownPublisher(
    fdds::Publisher* made, std::shared_ptr<fdds::DomainParticipant> participant) const {
    return ownThroughParent(made, logger, "Failed to delete publisher",
                            [rule = *this, participant = std::move(participant)](fdds::Publisher* publisher) {
                                return acknowledgedThenRemoved(publisher, rule, rule.publisherWaitText,
                                                               [&participant](fdds::Publisher* doomed) {
                                                                   return participant->delete_publisher(doomed);
                                                               });
                            });
}

std::shared_ptr<fdds::DataWriter> AckedDeletion::ownWriter(fdds::DataWriter* made, fdds::Publisher* publisher) const {
    return ownThroughParent(made, logger, "Failed to delete data writer",
                            [rule = *this, publisher](fdds::DataWriter* writer) {
                                return acknowledgedThenRemoved(writer, rule, rule.writerWaitText,
                                                               [publisher](fdds::DataWriter* doomed) {
                                                                   const std::lock_guard<std::mutex> one(
                                                                       endpointChanges());
                                                                   return publisher->delete_datawriter(doomed);
                                                               });
                            });
}

fdds::DataWriter* createWriter(fdds::Publisher& publisher, fdds::Topic& topic, const char* library,
                               const dov::kiv::Kiv::Properties& properties, const fdds::Duration_t* deadline,
                               int32_t depth, log4cplus::Logger& logger) {
    std::optional<fdds::DataRepresentationId_t> representation;
    try {
        representation = writerRepresentation(properties, topic.get_name());
    } catch (const dov::kiv::KivException& e) {
        LOG4CPLUS_ERROR(logger, e.what());
        throw;
    }
    fdds::DataWriter* writer = nullptr;
    std::string message;
    if (library != nullptr) {
        // The profile's QoS is read rather than created from, so that the representation,
        // which Fast DDS's XML cannot express, goes on top of it.
        const std::string profile = getProfileNameByProfileType(ProfileType::DATA_WRITER, properties);
        fdds::DataWriterQos qos;
        if (publisher.get_datawriter_qos_from_profile(profile, qos) == fdds::RETCODE_OK) {
            setWriterRepresentation(qos, representation);
            writer = makeWriter(publisher, topic, qos);
        }
        message = "Failed to create writer with profile:" + profile;
    } else {
        fdds::DataWriterQos qos;
        if (deadline != nullptr) {
            qos.deadline().period = *deadline;
        }
        qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        if (depth > 0) {
            qos.history().depth = depth;
        }
        qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
        setWriterRepresentation(qos, representation);
        writer = makeWriter(publisher, topic, qos);
        message = "Failed to create writer";
    }
    if (writer == nullptr) {
        LOG4CPLUS_ERROR(logger, message);
        throw std::runtime_error(message);
    }
    return writer;
}

void WritePath::write(FunctionRef<void()> check, const double* timestamp, const std::chrono::milliseconds& timeout,
                      const eprosima::fastdds::rtps::InstanceHandle_t& instance, FunctionRef<const void*()> sample) {
    const auto pass = gate.enter(check);
    refuseNegative(timeout);
    if (timestamp == nullptr) {
        written(pass.writer().write(sample(), instance));
        return;
    }
    const auto time = toSourceTime(*timestamp, texts.timestampUri);
    written(pass.writer().write_w_timestamp(sample(), instance, time));
}

void WritePath::refuseNegative(const std::chrono::milliseconds& timeout) const {
    dov::kiv::util::checkTimeout(timeout, [this] { return texts.negativeTimeout; });
}

void WritePath::written(fdds::ReturnCode_t rc) const {
    if (rc == fdds::RETCODE_OK) {
        return;
    }
    const std::string message = texts.refused + " code:" + std::to_string(rc);
    LOG4CPLUS_ERROR(logger, "errMsg:" << message);
    if (texts.refusal == WriteRefusal::ILLEGAL_STATE) {
        throw dov::kiv::IllegalStateException(message);
    }
    throw std::runtime_error(message);
}

} // namespace dov::kiv::dds::detail::ps

/*
 * Holds what entities on a DDS topic have in common: the constructor checks the URI, registers the
 * type with the participant and derives the topic name, and the create methods then make the
 * topic, publisher, subscriber and reader. A QoS library in the properties decides between named
 * profiles and default QoS. Subscribers and readers come back as shared pointers whose deleters
 * hold the parents they need; a failed creation is logged and thrown.
 */
#include "EntityStatuses.hpp"
#include "ParentDeletion.hpp"

#include <kiv/dds/detail/ps/TopicEntity.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/UriHelper.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/QosEntries.hpp>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <log4cplus/loggingmacros.h>

#include <limits>
#include <mutex>
#include <stdexcept>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

fdds::Duration_t deadlinePeriod(std::chrono::milliseconds deadline) {
    // Compared before multiplying, since the product would overflow. The limit is 9223372036854
    // ms, about 292 years: that value is still converted, and one millisecond more becomes an
    // infinite period.
    if (deadline.count() > std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000000) {
        return fdds::c_TimeInfinite;
    }
    return ToDdsDurationT(std::chrono::nanoseconds(deadline.count() * 1000000));
}

TopicEntity::TopicEntity(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                         const std::shared_ptr<DomainParticipant>& participant, fdds::TypeSupport typeSupport)
    : m_uri(uri), m_qos(qos), m_properties(properties), m_participant(participant),
      m_typeSupport(std::move(typeSupport)) {
    // Checked first, because registering the type below needs the participant.
    if (!m_participant) {
        const std::string message = "No domain participant for Uri: " + m_uri;
        LOG4CPLUS_ERROR(m_logger, message);
        throw dov::kiv::KivException(message);
    }
    dov::kiv::dds::UriHelper::checkUri(m_uri, true);
    if (!dov::kiv::dds::UriHelper::isPubSubUri(m_uri)) {
        const std::string message = "Uri " + m_uri + " is not DDS PubSub profile";
        LOG4CPLUS_ERROR(m_logger, message);
        throw dov::kiv::KivException(message);
    }
    // Kept as plain millisecond counts; 0 stands for a value the QoS list does not give.
    const auto [deadline, latency] = getDeadlineAndLatencyDuration(m_qos);
    m_deadline = deadline.count();
    m_latency = latency.count();
    const auto rc = m_typeSupport.register_type(m_participant.get());
    if (rc != fdds::RETCODE_OK) {
        const std::string message = "Failed to register a DDS type. Uri: " + m_uri +
                                    ", type name: " + m_typeSupport.get_type_name() +
                                    ", code: " + std::to_string(rc);
        LOG4CPLUS_ERROR(m_logger, "errMsg:" << message);
        throw std::runtime_error(message);
    }
    m_topicName = dov::kiv::dds::UriHelper::topic(m_uri, true);
}

TopicEntity::~TopicEntity() = default;

util::EndRoster& TopicEntity::endRoster() noexcept { return DdsEnd::roster(); }

void TopicEntity::checkState() const {
    // Loaded once, so that both tests judge the same value even when another thread changes the
    // state meanwhile.
    const int32_t state = m_state.load();
    if (state == CLOSED) {
        const std::string message = "Entity closed Uri: " + m_uri;
        // A closed entity may still be called while the process is ending, and logging is left out
        // from then on; the exception is thrown all the same.
        if (mayLog()) {
            LOG4CPLUS_DEBUG(m_logger, message);
        }
        throw dov::kiv::IllegalStateException(message);
    }
    if (state != INITIALIZED) {
        const std::string message = "Entity is not INITIALIZED. Uri: " + m_uri;
        LOG4CPLUS_DEBUG(m_logger, message);
        throw dov::kiv::IllegalStateException(message);
    }
}

std::pair<std::chrono::milliseconds, std::chrono::milliseconds> TopicEntity::getDeadlineAndLatencyDuration(
    const QoSList& qos) {
    const auto counted = dov::kiv::util::psQosDurations(qos);
    return {counted.deadline.value_or(std::chrono::milliseconds{0}),
            counted.latency.value_or(std::chrono::milliseconds{0})};
}

bool TopicEntity::mayLog() noexcept { return !util::ProcessEnd::begun(); }

bool TopicEntity::leftToTheParent() noexcept { return DdsEnd::forkedChild(); }

const char* TopicEntity::getQosLibraryName() const {
    const auto found = m_properties.find(QOS_PROFILE_LIBRARY_PROPERTY);
    // The pointer refers to the string inside m_properties, so it is valid only while that entry
    // stays unchanged. Null means that no profile is used; an entry with an empty value is not
    // null and still selects the profiles.
    return found == m_properties.end() ? nullptr : found->second.c_str();
}

std::pair<std::shared_ptr<fdds::Topic>, bool> TopicEntity::createTopic() {
    const std::string typeName = m_typeSupport.get_type_name();
    const char* library = getQosLibraryName();
    std::string profile;
    if (library != nullptr) {
        profile = getProfileNameByProfileType(ProfileType::TOPIC, m_properties);
    }
    // The factory captures locals by reference, so it must not be kept beyond this call.
    auto found = acquireTopic(m_participant, m_topicName, [&]() -> fdds::Topic* {
        if (library != nullptr) {
            return m_participant->create_topic_with_profile(m_topicName, typeName, profile, nullptr, allStatuses());
        }
        return m_participant->create_topic(m_topicName, typeName, fdds::TopicQos(), nullptr, allStatuses());
    });
    if (!found.first) {
        const std::string message = library != nullptr
                                        ? "Failed to create topic with profile: " + profile + " Uri: " + m_uri
                                        : "Failed to create topic with Uri: " + m_uri;
        LOG4CPLUS_ERROR(m_logger, message);
        throw std::runtime_error(message);
    }
    // The topic handed back need not be one the factory has just made, so its type is compared: a
    // topic of the same name with another type cannot serve this entity. Throwing drops the share
    // in it obtained here.
    if (found.first->get_type_name() != typeName) {
        const std::string message = "Topic " + m_topicName + " carries type " + found.first->get_type_name() +
                                    ", not " + typeName + " Uri: " + m_uri;
        LOG4CPLUS_ERROR(m_logger, message);
        throw dov::kiv::KivException(message);
    }
    return found;
}

std::optional<fdds::Duration_t> TopicEntity::qosDeadlinePeriod() const {
    // Zero is also what a missing deadline was stored as, so an entity without one gets no period
    // rather than a period of zero.
    if (m_deadline <= 0) {
        return std::nullopt;
    }
    return deadlinePeriod(std::chrono::milliseconds(m_deadline));
}

// Makes an entity by profile or with default QoS and returns it non-null, or logs and throws. A
// profile that is refused is not retried with default QoS. The text for a refused profile is a
// function because the profile name is known only in here. Since the template is defined in this
// source file, other source files cannot instantiate it.
template <typename Entity, typename WithProfile, typename WithDefaultQos>
Entity* TopicEntity::createEntity(ProfileType type, log4cplus::Logger& logger, const ProfileRefusal& refusedWithProfile,
                                  const std::string& refusedWithDefaultQos, const WithProfile& withProfile,
                                  const WithDefaultQos& withDefaultQos) {
    Entity* entity = nullptr;
    std::string message;
    if (getQosLibraryName() != nullptr) {
        const std::string profile = getProfileNameByProfileType(type, m_properties);
        entity = withProfile(profile);
        if (entity == nullptr) {
            message = refusedWithProfile(profile);
        }
    } else {
        entity = withDefaultQos();
        // Set ahead of the check and used only when the entity turns out to be null.
        message = refusedWithDefaultQos;
    }
    if (entity == nullptr) {
        LOG4CPLUS_ERROR(logger, message);
        throw std::runtime_error(message);
    }
    return entity;
}

// Returns a raw pointer: unlike for the subscriber, no deletion is tied to it here, so the caller
// has to see to that.
fdds::Publisher* TopicEntity::createPublisher() {
    return createEntity<fdds::Publisher>(
        ProfileType::PUBLISHER, m_logger,
        [this](const std::string& profile) {
            return "Failed to create publisher with profile: " + profile + " Uri: " + m_uri;
        },
        "Failed to create publisher for Uri: " + m_uri,
        [this](const std::string& profile) {
            return m_participant->create_publisher_with_profile(profile, nullptr, allStatuses());
        },
        [this] { return m_participant->create_publisher(fdds::PublisherQos(), nullptr, allStatuses()); });
}

std::shared_ptr<fdds::Subscriber> TopicEntity::createSubscriber() {
    return createSubscriber(
        m_logger,
        [this](const std::string& profile) {
            return "Failed to create subscriber with profile: " + profile + " Uri: " + m_uri;
        },
        "Failed to create subscriber  Uri: " + m_uri, "Failed to delete a DDS subscriber");
}

std::shared_ptr<fdds::Subscriber> TopicEntity::createSubscriber(log4cplus::Logger& logger,
                                                                const ProfileRefusal& refusedWithProfile,
                                                                const std::string& refusedWithDefaultQos,
                                                                std::string deleteFailure) {
    fdds::Subscriber* subscriber = createEntity<fdds::Subscriber>(
        ProfileType::SUBSCRIBER, logger, refusedWithProfile, refusedWithDefaultQos,
        [this](const std::string& profile) {
            return m_participant->create_subscriber_with_profile(profile, nullptr, allStatuses());
        },
        [this] { return m_participant->create_subscriber(fdds::SubscriberQos(), nullptr, allStatuses()); });
    // The deleter holds its own share of the participant instead of this object, so the subscriber
    // may outlive the TopicEntity and still be deleted through its parent.
    return ownThroughParent(subscriber, logger, std::move(deleteFailure),
                            [participant = m_participant](fdds::Subscriber* doomed) {
                                return participant->delete_subscriber(doomed);
                            });
}

// Makes a reader that keeps its subscriber and topic alive until it is deleted. Without QoS no
// creation is tried, and the call fails with the same text as a refused creation.
std::shared_ptr<fdds::DataReader> TopicEntity::createReader(const std::shared_ptr<fdds::Subscriber>& subscriber,
                                                            const std::shared_ptr<fdds::Topic>& topic,
                                                            const std::optional<fdds::DataReaderQos>& qos,
                                                            log4cplus::Logger& logger, const std::string& refused,
                                                            std::string deleteFailure,
                                                            std::function<void()> leftAlone) {
    fdds::DataReader* made = nullptr;
    if (qos) {
        // Creation here and deletion in the deleter below take the same mutex, so the two never
        // overlap. The lock is released before a failure is logged.
        const std::lock_guard<std::mutex> one(endpointChanges());
        made = subscriber->create_datareader(topic.get(), *qos, nullptr, allStatuses());
    }
    if (made == nullptr) {
        LOG4CPLUS_ERROR(logger, refused);
        throw std::runtime_error(refused);
    }
    return ownThroughParent(
        made, logger, std::move(deleteFailure),
        [parent = subscriber, topicShare = topic](fdds::DataReader* doomed) {
            const std::lock_guard<std::mutex> one(endpointChanges());
            return parent->delete_datareader(doomed);
        },
        [leftAlone = std::move(leftAlone)]() noexcept {
            // An empty function must not be called: it would throw, and an exception leaving this
            // noexcept lambda ends the process.
            if (leftAlone) {
                leftAlone();
            }
        });
}

} // namespace dov::kiv::dds::detail::ps

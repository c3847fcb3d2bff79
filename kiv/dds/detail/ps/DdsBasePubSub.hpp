#pragma once

#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/EntityStatuses.hpp>
#include <kiv/dds/detail/ps/ParentDeletion.hpp>
#include <kiv/ps/detail/BindingEntity.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/UriHelper.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/dds/detail/ps/Topics.hpp>
#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>
#include <dov/kiv/util/EndRoster.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/QosEntries.hpp>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

template <typename T, typename ST>
class InstanceDdsPublisher;

// Lifecycle of every DDS publish/subscribe entity.
enum EntityState : int32_t {
    INITIALIZING = 0,
    INITIALIZED = 1,
    CLOSED = 2,
};

// A Deadline in milliseconds as a Fast DDS period; one too long to count in nanoseconds is
// infinite, as ToDdsDurationT makes any duration beyond Fast DDS's range. Writers and readers
// take it alike, so that a reader asks for no shorter period than a writer of the same
// Deadline offers.
inline eprosima::fastdds::dds::Duration_t deadlinePeriod(std::chrono::milliseconds deadline) {
    if (deadline.count() > std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000000) {
        return eprosima::fastdds::dds::c_TimeInfinite;
    }
    return ToDdsDurationT(std::chrono::nanoseconds(deadline.count() * 1000000));
}

// What every DDS entity of one topic shares: its URI, QoS list and properties, the domain
// participant it lives on with its topic type registered there, the topic name, its
// lifecycle state and, for a topic publisher, the instance publishers made from it. T is the
// interface class, ST the data entity class (which names the sample type DdsType and its type
// support DdsPubSubType). The derived entity creates and releases its DDS objects and moves
// the state; the base only offers the creators.
//
// And what every kind needs of the end of the process (DdsEnd): the roster of the entities the
// end ends, which a kind joins by being made as util::EndedWithTheProcess<Kind> (it ends itself
// in endAtExit(deadline)); reads, writes and makings as passes of the end (ReadUnderWay, the
// writer gate, DdsKiv); the state check and records that stay silent once the end has begun;
// and whether the entity is left to a parent it was forked from.
template <typename T, typename ST>
class DdsBasePubSub {
public:
    using QoSList = std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>;
    using DomainParticipant = eprosima::fastdds::dds::DomainParticipant;

    // Checks the URI, registers the topic type with the participant (the registration stays
    // with the participant) and takes the topic name from the URI.
    DdsBasePubSub(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                  const std::shared_ptr<DomainParticipant>& participant)
        : m_uri(uri),
          m_qos(qos),
          m_properties(properties),
          m_participant(participant),
          m_typeSupport(new typename ST::DdsPubSubType()) {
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
        const auto [deadline, latency] = getDeadlineAndLatencyDuration(m_qos);
        m_deadline = deadline.count();
        m_latency = latency.count();
        const auto rc = m_typeSupport.register_type(m_participant.get());
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            const std::string message = "Failed to register a DDS type. Uri: " + m_uri +
                                        ", type name: " + m_typeSupport.get_type_name() +
                                        ", code: " + std::to_string(rc);
            LOG4CPLUS_ERROR(m_logger, "errMsg:" << message);
            throw std::runtime_error(message);
        }
        m_topicName = dov::kiv::dds::UriHelper::topic(m_uri, true);
    }

    virtual ~DdsBasePubSub() = default;

    DdsBasePubSub(const DdsBasePubSub&) = delete;
    DdsBasePubSub& operator=(const DdsBasePubSub&) = delete;

    // The entities the end of the process ends.
    static util::EndRoster& endRoster() noexcept { return DdsEnd::roster(); }

    // Lets operations through only in INITIALIZED. The caller sees a refusal as the exception;
    // the log keeps it at DEBUG only, so that it is not told twice, and not at all once the
    // process ends, when the exit handlers may have destroyed the loggers already.
    virtual void checkState() const {
        const int32_t state = m_state.load();
        if (state == CLOSED) {
            const std::string message = "Entity closed Uri: " + m_uri;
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

    // (Deadline, Latency) of the QoS list, each from the last entry of its kind, 0 when there
    // is none. An object that is both counts as a Latency.
    static std::pair<std::chrono::milliseconds, std::chrono::milliseconds> getDeadlineAndLatencyDuration(
        const QoSList& qos) {
        const auto counted = dov::kiv::util::psQosDurations(qos);
        return {counted.deadline.value_or(std::chrono::milliseconds{0}), counted.latency.value_or(std::chrono::milliseconds{0})};
    }

protected:
    // Whether a record may be written: not once the end of the process has begun, when the exit
    // handlers may have destroyed the loggers.
    static bool mayLog() noexcept { return !util::ProcessEnd::begun(); }

    // Whether the entity is the parent's, in a child forked since the binding made its first
    // participant: its Fast DDS objects are left alone, and nothing waits for the parent's
    // threads.
    static bool leftToTheParent() noexcept { return DdsEnd::forkedChild(); }

    // The value of "dds.qos.profile.library", or null when the DDS objects take their QoS
    // from code. Present with an empty value counts as present.
    const char* getQosLibraryName() const {
        const auto found = m_properties.find(QOS_PROFILE_LIBRARY_PROPERTY);
        return found == m_properties.end() ? nullptr : found->second.c_str();
    }

    // The topic of the entity's topic name, found in the participant or created here (true),
    // shared through the runtime's topic table: whoever lets it go last deletes it, under the
    // process-wide topic lock, so no entity ever holds a topic deleted under it. A name that
    // the participant holds for another type, or for a description that is not a topic, is
    // refused: nothing would be written through it.
    std::pair<std::shared_ptr<eprosima::fastdds::dds::Topic>, bool> createTopic() {
        const std::string typeName = m_typeSupport.get_type_name();
        const char* library = getQosLibraryName();
        std::string profile;
        if (library != nullptr) {
            profile = getProfileNameByProfileType(ProfileType::TOPIC, m_properties);
        }
        auto found = acquireTopic(m_participant, m_topicName, [&]() -> eprosima::fastdds::dds::Topic* {
            if (library != nullptr) {
                return m_participant->create_topic_with_profile(m_topicName, typeName, profile, nullptr,
                                                                allStatuses());
            }
            return m_participant->create_topic(m_topicName, typeName, eprosima::fastdds::dds::TopicQos(), nullptr,
                                               allStatuses());
        });
        if (!found.first) {
            const std::string message = library != nullptr
                                            ? "Failed to create topic with profile: " + profile + " Uri: " + m_uri
                                            : "Failed to create topic with Uri: " + m_uri;
            LOG4CPLUS_ERROR(m_logger, message);
            throw std::runtime_error(message);
        }
        if (found.first->get_type_name() != typeName) {
            const std::string message = "Topic " + m_topicName + " carries type " + found.first->get_type_name() +
                                        ", not " + typeName + " Uri: " + m_uri;
            LOG4CPLUS_ERROR(m_logger, message);
            throw dov::kiv::KivException(message);
        }
        return found;
    }

    // The Fast DDS period of the QoS list's Deadline, which the entity's writer offers or its
    // reader requests (deadlinePeriod); none without a Deadline.
    std::optional<eprosima::fastdds::dds::Duration_t> qosDeadlinePeriod() const {
        if (m_deadline <= 0) {
            return std::nullopt;
        }
        return deadlinePeriod(std::chrono::milliseconds(m_deadline));
    }

    // A new DDS publisher on the participant, owned by the caller, who deletes it through the
    // participant.
    eprosima::fastdds::dds::Publisher* createPublisher() {
        return createEntity(
            ProfileType::PUBLISHER, m_logger,
            [this](const std::string& profile) {
                return "Failed to create publisher with profile: " + profile + " Uri: " + m_uri;
            },
            "Failed to create publisher for Uri: " + m_uri,
            [this](const std::string& profile) {
                return m_participant->create_publisher_with_profile(profile, nullptr, allStatuses());
            },
            [this] {
                return m_participant->create_publisher(eprosima::fastdds::dds::PublisherQos(), nullptr, allStatuses());
            });
    }

    // A new DDS subscriber on the participant, deleted through it when the last owner goes.
    // The owner releases it before this base and after every reader made from it.
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> createSubscriber() {
        return createSubscriber(
            m_logger,
            [this](const std::string& profile) {
                return "Failed to create subscriber with profile: " + profile + " Uri: " + m_uri;
            },
            "Failed to create subscriber  Uri: " + m_uri, "Failed to delete a DDS subscriber");
    }

    // createSubscriber with the texts of a derived entity: `logger` logs, `refusedWithProfile`
    // gives the text of a refused profile, `refusedWithDefaultQos` that of a refusal with the
    // default QoS, `deleteFailure` that of a failed deletion (ParentDeletion).
    template <typename RefusedWithProfile>
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> createSubscriber(log4cplus::Logger& logger,
                                                                         RefusedWithProfile refusedWithProfile,
                                                                         const std::string& refusedWithDefaultQos,
                                                                         std::string deleteFailure) {
        eprosima::fastdds::dds::Subscriber* subscriber = createEntity(
            ProfileType::SUBSCRIBER, logger, refusedWithProfile, refusedWithDefaultQos,
            [this](const std::string& profile) {
                return m_participant->create_subscriber_with_profile(profile, nullptr, allStatuses());
            },
            [this] {
                return m_participant->create_subscriber(eprosima::fastdds::dds::SubscriberQos(), nullptr,
                                                        allStatuses());
            });
        return ownThroughParent(subscriber, logger, std::move(deleteFailure),
                                [participant = m_participant](eprosima::fastdds::dds::Subscriber* doomed) {
                                    return participant->delete_subscriber(doomed);
                                });
    }

    // A new data reader of `qos` on `subscriber` for `topic`, with no listener; none made is
    // logged on `logger` and refused with `refused`; no QoS (a profile that could not be read)
    // is refused the same way. Its deleter deletes it through `subscriber` (`deleteFailure`,
    // ParentDeletion) and keeps the subscriber and the topic until then; when the process's end
    // leaves it alone, `leftAlone` runs instead.
    template <typename LeftAlone>
    std::shared_ptr<eprosima::fastdds::dds::DataReader> createReader(
        const std::shared_ptr<eprosima::fastdds::dds::Subscriber>& subscriber,
        const std::shared_ptr<eprosima::fastdds::dds::Topic>& topic,
        const std::optional<eprosima::fastdds::dds::DataReaderQos>& qos, log4cplus::Logger& logger,
        const std::string& refused, std::string deleteFailure, LeftAlone leftAlone) {
        eprosima::fastdds::dds::DataReader* made = nullptr;
        if (qos) {
            const std::lock_guard<std::mutex> one(endpointChanges());
            made = subscriber->create_datareader(topic.get(), *qos, nullptr, allStatuses());
        }
        if (made == nullptr) {
            LOG4CPLUS_ERROR(logger, refused);
            throw std::runtime_error(refused);
        }
        return ownThroughParent(
            made, logger, std::move(deleteFailure),
            [parent = subscriber, topicShare = topic](eprosima::fastdds::dds::DataReader* doomed) {
                const std::lock_guard<std::mutex> one(endpointChanges());
                return parent->delete_datareader(doomed);
            },
            std::move(leftAlone));
    }

    // A new DDS publisher or subscriber on the participant: made `withProfile` of the
    // properties' profile of `type` when they name a profile library, else `withDefaultQos`;
    // one that is not made is logged on `logger` and refused with `refusedWithProfile(profile)`,
    // respectively `refusedWithDefaultQos`.
    template <typename RefusedWithProfile, typename WithProfile, typename WithDefaultQos>
    auto createEntity(ProfileType type, log4cplus::Logger& logger, RefusedWithProfile refusedWithProfile,
                      const std::string& refusedWithDefaultQos, WithProfile withProfile,
                      WithDefaultQos withDefaultQos) -> decltype(withDefaultQos()) {
        decltype(withDefaultQos()) entity = nullptr;
        std::string message;
        if (getQosLibraryName() != nullptr) {
            const std::string profile = getProfileNameByProfileType(type, m_properties);
            entity = withProfile(profile);
            if (entity == nullptr) {
                message = refusedWithProfile(profile);
            }
        } else {
            entity = withDefaultQos();
            message = refusedWithDefaultQos;
        }
        if (entity == nullptr) {
            LOG4CPLUS_ERROR(logger, message);
            throw std::runtime_error(message);
        }
        return entity;
    }

    log4cplus::Logger m_logger = log4cplus::Logger::getInstance("qem.kiv.dds.internal");
    // Read by publishing threads while close() writes it on another.
    std::atomic<int32_t> m_state{INITIALIZING};
    const std::string m_uri;
    const QoSList m_qos;
    // Milliseconds, for the age filter; 0 or less, or a century or more: not set.
    int64_t m_deadline = 0;
    int64_t m_latency = 0;
    const dov::kiv::Kiv::Properties m_properties;
    const std::shared_ptr<DomainParticipant> m_participant;
    // The live instance publishers made from a topic publisher; each unlinks itself.
    std::list<InstanceDdsPublisher<T, ST>*> m_instancePublishers;
    std::mutex m_instancePublishersMutex;
    std::string m_topicName;
    eprosima::fastdds::dds::TypeSupport m_typeSupport;
};

// The entity behind an interface object, refused unless it is this binding's entity of the
// type: a foreign object is never written, registered or looked up.
template <typename T, typename ST>
const ST& obtainImpl(const T& value, log4cplus::Logger& logger) {
    return dov::kiv::ps::detail::bindingEntity<ST>(
        value, logger, "Data type for instance or value is incorrect. Not a DDS supported type");
}

template <typename T, typename ST>
ST& obtainImpl(T& value, log4cplus::Logger& logger) {
    return const_cast<ST&>(obtainImpl<T, ST>(static_cast<const T&>(value), logger));
}

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>
#include <dov/kiv/util/EndRoster.hpp>

#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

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
eprosima::fastdds::dds::Duration_t deadlinePeriod(std::chrono::milliseconds deadline);

// What every DDS entity of one topic shares, whatever its sample type: its URI, QoS list and
// properties, the domain participant it lives on with its topic type registered there, the
// topic name and its lifecycle state. The type support comes from the typed shell
// (DdsBasePubSub), the one thing here that knows the sample type. The derived entity creates
// and releases its DDS objects and moves the state; this base only offers the creators.
//
// And what every kind needs of the end of the process (DdsEnd): the roster of the entities the
// end ends, which a kind joins by being made as util::EndedWithTheProcess<Kind> (it ends itself
// in endAtExit(deadline)); reads, writes and makings as passes of the end (ReadUnderWay, the
// writer gate, DdsKiv); the state check and records that stay silent once the end has begun;
// and whether the entity is left to a parent it was forked from.
class TopicEntity {
public:
    using QoSList = std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>;
    using DomainParticipant = eprosima::fastdds::dds::DomainParticipant;
    // The text of a DDS object refused with the profile it names.
    using ProfileRefusal = std::function<std::string(const std::string& profile)>;

    // Checks the URI, registers the topic type of `typeSupport` with the participant (the
    // registration stays with the participant) and takes the topic name from the URI.
    TopicEntity(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                const std::shared_ptr<DomainParticipant>& participant,
                eprosima::fastdds::dds::TypeSupport typeSupport);

    virtual ~TopicEntity();

    TopicEntity(const TopicEntity&) = delete;
    TopicEntity& operator=(const TopicEntity&) = delete;

    // The entities the end of the process ends.
    static util::EndRoster& endRoster() noexcept;

    // Lets operations through only in INITIALIZED. The caller sees a refusal as the exception;
    // the log keeps it at DEBUG only, so that it is not told twice, and not at all once the
    // process ends, when the exit handlers may have destroyed the loggers already.
    virtual void checkState() const;

    // (Deadline, Latency) of the QoS list, each from the last entry of its kind, 0 when there
    // is none. An object that is both counts as a Latency.
    static std::pair<std::chrono::milliseconds, std::chrono::milliseconds> getDeadlineAndLatencyDuration(
        const QoSList& qos);

protected:
    // Whether a record may be written: not once the end of the process has begun, when the exit
    // handlers may have destroyed the loggers.
    static bool mayLog() noexcept;

    // Whether the entity is the parent's, in a child forked since the binding made its first
    // participant: its Fast DDS objects are left alone, and nothing waits for the parent's
    // threads.
    static bool leftToTheParent() noexcept;

    // The value of "dds.qos.profile.library", or null when the DDS objects take their QoS
    // from code. Present with an empty value counts as present.
    const char* getQosLibraryName() const;

    // The topic of the entity's topic name, found in the participant or created here (true),
    // shared through the runtime's topic table: whoever lets it go last deletes it, under the
    // process-wide topic lock, so no entity ever holds a topic deleted under it. A name that
    // the participant holds for another type, or for a description that is not a topic, is
    // refused: nothing would be written through it.
    std::pair<std::shared_ptr<eprosima::fastdds::dds::Topic>, bool> createTopic();

    // The Fast DDS period of the QoS list's Deadline, which the entity's writer offers or its
    // reader requests (deadlinePeriod); none without a Deadline.
    std::optional<eprosima::fastdds::dds::Duration_t> qosDeadlinePeriod() const;

    // A new DDS publisher on the participant, owned by the caller, who deletes it through the
    // participant.
    eprosima::fastdds::dds::Publisher* createPublisher();

    // A new DDS subscriber on the participant, deleted through it when the last owner goes.
    // The owner releases it before this base and after every reader made from it.
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> createSubscriber();

    // createSubscriber with the texts of a derived entity: `logger` logs, `refusedWithProfile`
    // gives the text of a refused profile, `refusedWithDefaultQos` that of a refusal with the
    // default QoS, `deleteFailure` that of a failed deletion (ParentDeletion).
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> createSubscriber(log4cplus::Logger& logger,
                                                                         const ProfileRefusal& refusedWithProfile,
                                                                         const std::string& refusedWithDefaultQos,
                                                                         std::string deleteFailure);

    // A new data reader of `qos` on `subscriber` for `topic`, with no listener; none made is
    // logged on `logger` and refused with `refused`; no QoS (a profile that could not be read)
    // is refused the same way. Its deleter deletes it through `subscriber` (`deleteFailure`,
    // ParentDeletion) and keeps the subscriber and the topic until then; when the process's end
    // leaves it alone, `leftAlone` runs instead (it must not throw).
    std::shared_ptr<eprosima::fastdds::dds::DataReader> createReader(
        const std::shared_ptr<eprosima::fastdds::dds::Subscriber>& subscriber,
        const std::shared_ptr<eprosima::fastdds::dds::Topic>& topic,
        const std::optional<eprosima::fastdds::dds::DataReaderQos>& qos, log4cplus::Logger& logger,
        const std::string& refused, std::string deleteFailure, std::function<void()> leftAlone);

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
    std::string m_topicName;
    eprosima::fastdds::dds::TypeSupport m_typeSupport;

private:
    // A new DDS publisher or subscriber on the participant: made `withProfile` of the
    // properties' profile of `type` when they name a profile library, else `withDefaultQos`;
    // one that is not made is logged on `logger` and refused with `refusedWithProfile(profile)`,
    // respectively `refusedWithDefaultQos`.
    template <typename Entity, typename WithProfile, typename WithDefaultQos>
    Entity* createEntity(ProfileType type, log4cplus::Logger& logger, const ProfileRefusal& refusedWithProfile,
                         const std::string& refusedWithDefaultQos, const WithProfile& withProfile,
                         const WithDefaultQos& withDefaultQos);
};

} // namespace dov::kiv::dds::detail::ps

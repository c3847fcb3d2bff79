#pragma once

#include <kiv/dds/detail/ps/DdsBasePubSub.hpp>
#include <kiv/dds/detail/ps/PublisherFamily.hpp>
#include <kiv/ps/detail/SerializingPublisher.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/ps/InstancePublisher.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/util/EndRoster.hpp>

#include <fastdds/dds/topic/TypeSupport.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace dov::kiv::dds::detail::ps {

template <typename T, typename ST>
class DdsPublisherDelegator;

template <typename T, typename ST>
class InstanceDdsPublisher;

// A sample as a publish takes it apart from the caller's entity (SerializingPublisher): a copy
// of the DDS sample, which Fast DDS serialises as it writes. A copy of the entity would also
// make the views and child entities of its members, which a write never uses.
template <typename S>
class DdsTakenSample final : public dov::kiv::ps::detail::SerializedSample {
public:
    explicit DdsTakenSample(const S& sample) : sample(sample) {}

    const S sample;
};

// The publish operations of every publisher of a topic's family, the topic publisher
// (`Interface` Publisher<T>) and its instance publishers (InstancePublisher<T>), over the
// member's FamilyWriter: the member's state check (`Member::checkState`), then the write of
// the value's sample, refused unless the value is this binding's entity of the type.
template <typename T, typename ST, typename Interface, typename Member>
class FamilyPublisher : public Interface, public dov::kiv::ps::detail::SerializingPublisher<T> {
public:
    void publish(const T& value, const std::chrono::milliseconds& timeout) override {
        write(nullptr, timeout, [&]() -> const void* { return &sampleOf(value); });
    }

    void publish(double timestamp, const T& value, const std::chrono::milliseconds& timeout) override {
        write(&timestamp, timeout, [&]() -> const void* { return &sampleOf(value); });
    }

    std::unique_ptr<dov::kiv::ps::detail::SerializedSample> serialize(const T& sample) const override {
        const auto* entity = dynamic_cast<const ST*>(&sample);
        if (entity == nullptr) {
            return nullptr;
        }
        return std::make_unique<DdsTakenSample<typename ST::DdsType>>(entity->getDdsSample());
    }

    void publishSerialized(const double* timestamp, dov::kiv::ps::detail::SerializedSample& taken,
                           const std::chrono::milliseconds& timeout) override {
        write(timestamp, timeout, [&]() -> const void* {
            return &dynamic_cast<DdsTakenSample<typename ST::DdsType>&>(taken).sample;
        });
    }

protected:
    explicit FamilyPublisher(FamilyWriter& writer) : m_family(writer) {}

    const typename ST::DdsType& sampleOf(const T& value) const {
        return obtainImpl<T, ST>(value, m_family.logger).getDdsSample();
    }

private:
    void write(const double* timestamp, const std::chrono::milliseconds& timeout, FunctionRef<const void*()> sample) {
        const auto& member = static_cast<const Member&>(*this);
        m_family.write([&member] { member.checkState(); }, timestamp, timeout, sample);
    }

    FamilyWriter& m_family;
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
class DdsPublisherKind : protected TopicPublisherCore,
                         public FamilyPublisher<T, ST, dov::kiv::ps::Publisher<T>, DdsPublisherKind<T, ST>> {
    using Family = FamilyPublisher<T, ST, dov::kiv::ps::Publisher<T>, DdsPublisherKind<T, ST>>;
    friend Family;
    friend class DdsPublisherDelegator<T, ST>;
    friend class InstanceDdsPublisher<T, ST>;

public:
    using QoSList = TopicEntity::QoSList;
    using TopicPublisherCore::endAtExit;
    using TopicPublisherCore::endRoster;

    DdsPublisherKind(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                     const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                     const std::shared_ptr<dov::kiv::Kiv>& kiv)
        : TopicPublisherCore(uri, qos, properties, participant,
                             eprosima::fastdds::dds::TypeSupport(new typename ST::DdsPubSubType()), kiv),
          Family(m_writer) {}

    void checkState() const override { TopicEntity::checkState(); }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return kiv(); }

    // Instance publishers are made by the delegator.
    std::unique_ptr<dov::kiv::ps::InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw dov::kiv::IllegalStateException("Not implemented");
    }

    std::shared_ptr<T> createDataEntity() override {
        checkState();
        return createDataEntityInternal<T, ST>();
    }

    void close() override { closeFamily(); }
};

// The topic publisher as it is made: ended by the end of the process.
template <typename T, typename ST>
using DdsPublisher = util::EndedWithTheProcess<DdsPublisherKind<T, ST>>;

// Publishes the samples of one key instance of a topic, with a DDS publisher and data writer
// of its own on the topic publisher's participant. Made by the delegator; the topic publisher
// lists it, closes it when it closes, and lives as long as it does.
template <typename T, typename ST>
class InstanceDdsPublisher : private FamilyInstance,
                             public FamilyPublisher<T, ST, dov::kiv::ps::InstancePublisher<T>,
                                                    InstanceDdsPublisher<T, ST>> {
    using Family = FamilyPublisher<T, ST, dov::kiv::ps::InstancePublisher<T>, InstanceDdsPublisher<T, ST>>;
    friend Family;
    friend class DdsPublisherDelegator<T, ST>;

public:
    InstanceDdsPublisher(std::shared_ptr<DdsPublisherKind<T, ST>> parent, const T& key)
        : FamilyInstance(log4cplus::Logger::getInstance("qem.kiv.dds.publisher")),
          Family(FamilyInstance::writer),
          m_parent(std::move(parent)) {
        FamilyInstance::open(*m_parent, &this->sampleOf(key));
    }

    ~InstanceDdsPublisher() override {
        FamilyInstance::close();
        m_parent->unlistInstance(*this);
        DdsEnd::letGo(m_parent);
    }

    // A new entity with the instance's key (FamilyInstance::keyInto).
    std::shared_ptr<T> createDataEntity() override {
        auto entity = createDataEntityInternal<T, ST>();
        FamilyInstance::keyInto(&obtainImpl<T, ST>(*entity, FamilyInstance::writer.logger).getDdsSample());
        return entity;
    }

    std::shared_ptr<dov::kiv::Kiv> getKiv() const override { return m_parent->getKiv(); }

    void close() override { FamilyInstance::close(); }

private:
    void checkState() const { FamilyInstance::checkState(); }

    std::shared_ptr<DdsPublisherKind<T, ST>> m_parent;
};

} // namespace dov::kiv::dds::detail::ps

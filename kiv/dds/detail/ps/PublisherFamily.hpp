#pragma once

#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/TopicEntity.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <fastdds/dds/topic/TypeSupport.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace dov::kiv::dds::detail::ps {

struct WriteTexts;
struct WriterParts;

// The DDS objects of one publisher of a topic's family (the topic publisher or one of its
// instance publishers, each with a DDS publisher and data writer of its own) and the write
// path over them, on the instance the publisher writes (none for a topic publisher). They
// live in the core (Impl); the typed publishers write through this.
class FamilyWriter {
public:
    class Impl;

    FamilyWriter(log4cplus::Logger logger, WriteTexts texts);
    ~FamilyWriter();

    FamilyWriter(const FamilyWriter&) = delete;
    FamilyWriter& operator=(const FamilyWriter&) = delete;

    // The write of both publishers, the topic publisher's and an instance publisher's: `check`
    // (the publisher's state, run as the writer gate lets the write through), the time-out and
    // the timestamp are checked in this order, then the DDS sample that `sample()` gives is
    // written on the publisher's instance. The time-out is checked for its sign only: the
    // writer's QoS bounds the write.
    void write(FunctionRef<void()> check, const double* timestamp, const std::chrono::milliseconds& timeout,
               FunctionRef<const void*()> sample);

    Impl& impl() noexcept { return *parts; }

    log4cplus::Logger logger;

private:
    const std::unique_ptr<Impl> parts;
};

class TopicPublisherCore;

// An instance publisher of the family, whatever its type: closed by its own close or by the
// topic publisher's, whichever comes first; the second does nothing.
class FamilyInstance {
public:
    explicit FamilyInstance(log4cplus::Logger logger);
    virtual ~FamilyInstance();

    // Makes the instance publisher's DDS publisher and data writer on `family`'s topic and
    // registers the key instance of `key`, the DDS sample of the key entity; a key instance
    // that the writer does not register is refused ("Key instance not created").
    void open(TopicPublisherCore& family, const void* key);

    // Refuses every operation once the instance publisher is closed ("InstancePublisher
    // already closed"; logged at DEBUG, and not once the process ends: the loggers may be gone).
    void checkState() const;

    // Marks the instance publisher closed and lets its writer go (FamilyWriter::Impl::release);
    // in a forked child its Fast DDS objects are the parent's and stay as they are.
    void close();

    // Gives `sample`, the DDS sample of a new entity, the instance's key. The writer is used
    // through the gate, as a write uses it, so that a close meanwhile does not delete it under
    // the call; refused as a write is once the instance publisher is closed.
    void keyInto(void* sample);

    bool writerReleased();

    FamilyWriter writer;

private:
    std::atomic<bool> closed{false};
};

// What the topic publisher of any type is beside its type: the entity base, its writer, the
// instance publishers made from it, which its close closes, and the process's end of them all.
// The typed publisher (DdsPublisherKind) adds the samples.
class TopicPublisherCore : public TopicEntity {
public:
    TopicPublisherCore(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                       const std::shared_ptr<DomainParticipant>& participant,
                       eprosima::fastdds::dds::TypeSupport typeSupport, const std::shared_ptr<dov::kiv::Kiv>& kiv);
    ~TopicPublisherCore() override;

    // The process's end (DdsEnd): the close, which waits for the writes under way until the
    // end's deadline at the longest; whether every writer of the publisher and of its instance
    // publishers went.
    bool endAtExit(std::chrono::steady_clock::time_point) noexcept;

    // Marks the publisher closed and closes the instance publishers made from it, both under
    // the list's lock, so that an instance publisher made meanwhile is refused (listInstance
    // checks the state under that lock); then lets the writer go (FamilyWriter::Impl::release).
    // A second call does nothing.
    void closeFamily();

    // Refuses the making of an instance publisher unless the publisher is open and the making
    // holds a pass of the process's end (`making`); once the end has begun, one is refused as
    // after the close.
    void admitInstance(const util::ProcessEnd::Pass& making) const;

    // Lists a new instance publisher so that the close closes it too; the state is checked again
    // under the list's lock, where the close marks it closed. False: the publisher closed
    // meanwhile; the caller frees the instance publisher and calls refuseInstance.
    bool listInstance(FamilyInstance& instance);
    [[noreturn]] void refuseInstance() const;

    // Unlists an instance publisher that goes; in a forked child the list and its lock are the
    // parent's and stay as they are.
    void unlistInstance(FamilyInstance& instance) noexcept;

    std::shared_ptr<dov::kiv::Kiv> kiv() const { return m_kiv; }

protected:
    // "dds.wait_for_ack.timeout_ms", read once for the publisher and its instance publishers.
    const long m_ackTimeout;
    FamilyWriter m_writer;

private:
    friend class FamilyInstance;

    // The topic, DDS publisher and data writer of a publisher of this topic: this one's or one
    // of its instance publishers', each with DDS entities of its own (`depth` as createWriter
    // takes it); `publisherWaitText` and `writerWaitText` as AckedDeletion takes them.
    WriterParts makeWriterParts(log4cplus::Logger& logger, const char* publisherWaitText,
                                const char* writerWaitText, int32_t depth);

    // The live instance publishers made from the topic publisher; each unlists itself.
    std::list<FamilyInstance*> m_instances;
    std::mutex m_instancesMutex;
    std::shared_ptr<dov::kiv::Kiv> m_kiv;
};

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include "WriterGate.hpp"

#include <kiv/dds/detail/ps/FunctionRef.hpp>

#include <dov/kiv/Kiv.hpp>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace dov::kiv::dds::detail::ps {

// How long a teardown waits for acknowledgements, as Fast DDS counts it; beyond its range
// the wait is unbounded rather than a wrapped, shorter one.
eprosima::fastdds::dds::Duration_t ackWait(long timeoutMs);

// A source timestamp in seconds as a DDS time: the whole seconds below it and the
// nanoseconds of the fraction, cut toward zero. A timestamp that is not finite, or whose
// seconds do not fit DDS's signed 32-bit count, has no DDS form and is refused, naming the
// publisher's URI when there is one; only then is any text built.
eprosima::fastdds::dds::Time_t toSourceTime(double timestamp, const std::string& uri);

// The owners of a publisher's DDS publisher and data writer: each waits for acknowledgements
// up to the time-out (0 or less: no wait) and logs a failed wait at WARN with its code as it
// comes, then lets the object go by ParentDeletion ("Failed to delete publisher", "Failed to
// delete data writer"). They capture what they use, so they read no member of an entity that
// is being destroyed.
struct AckedDeletion {
    // Out of line, in the core, as its other members.
    ~AckedDeletion();

    log4cplus::Logger logger;
    long ackTimeoutMs;
    const char* publisherWaitText;
    const char* writerWaitText;

    std::shared_ptr<eprosima::fastdds::dds::Publisher> ownPublisher(
        eprosima::fastdds::dds::Publisher* made,
        std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant) const;

    // `publisher` outlives the writer: its owner releases the writer first.
    std::shared_ptr<eprosima::fastdds::dds::DataWriter> ownWriter(eprosima::fastdds::dds::DataWriter* made,
                                                                  eprosima::fastdds::dds::Publisher* publisher) const;
};

// The data writer of a publisher on `topic`: from the XML profile of data writers when the
// properties name a profile library, else with history KEEP_ALL (of `depth`, when given) in
// dynamically reserved memory and `deadline` (the period of the QoS list's Deadline, when it
// has one) as its period; either way with the data representation the properties name
// (DataRepresentation.hpp).
eprosima::fastdds::dds::DataWriter* createWriter(eprosima::fastdds::dds::Publisher& publisher,
                                                 eprosima::fastdds::dds::Topic& topic, const char* library,
                                                 const dov::kiv::Kiv::Properties& properties,
                                                 const eprosima::fastdds::dds::Duration_t* deadline, int32_t depth,
                                                 log4cplus::Logger& logger);

// What a write that Fast DDS refused raises, after an ERROR record "errMsg:" + its text.
enum class WriteRefusal { RUNTIME_ERROR, ILLEGAL_STATE };

// What sets the writes of the two publishers apart: the texts of a negative time-out and of a
// write that Fast DDS refused, and how that refusal is raised.
struct WriteTexts {
    // The URI that a timestamp without DDS form names; empty: none.
    std::string timestampUri;
    std::string negativeTimeout;
    // Followed by " code:" and the code.
    std::string refused;
    WriteRefusal refusal;
};

// The write of both publishers, the topic publisher's and an instance publisher's, on the data
// writer of its gate: the publisher's state, the time-out and the timestamp are checked in this
// order, then the sample is written on the publisher's instance (none for a topic publisher).
// What sets the two apart is told once, when it is made (WriteTexts).
class WritePath {
public:
    WritePath(log4cplus::Logger logger, WriteTexts texts) : logger(std::move(logger)), texts(std::move(texts)) {}

    WritePath(const WritePath&) = delete;
    WritePath& operator=(const WritePath&) = delete;

    // Writes the DDS sample that `sample()` gives, once `check` (the publisher's state, run as
    // the gate lets the write through) and the time-out and timestamp checks have passed.
    void write(FunctionRef<void()> check, const double* timestamp, const std::chrono::milliseconds& timeout,
               const eprosima::fastdds::rtps::InstanceHandle_t& instance, FunctionRef<const void*()> sample);

    // The data writer, between the writes and close.
    WriterGate gate;

private:
    void refuseNegative(const std::chrono::milliseconds& timeout) const;
    void written(eprosima::fastdds::dds::ReturnCode_t rc) const;

    const log4cplus::Logger logger;
    const WriteTexts texts;
};

} // namespace dov::kiv::dds::detail::ps

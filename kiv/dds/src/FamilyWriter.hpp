#pragma once

#include "WritePath.hpp"

#include <kiv/dds/detail/ps/PublisherFamily.hpp>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>

#include <log4cplus/logger.h>

#include <memory>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// The topic, DDS publisher and data writer that a publisher writes through, made in this order
// and let go in the opposite one.
struct WriterParts {
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> publisher;
    std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
};

// What a FamilyWriter holds, declared so that the writer goes before the DDS publisher it was
// made from.
class FamilyWriter::Impl {
public:
    Impl(log4cplus::Logger logger, WriteTexts texts) : writes(std::move(logger), std::move(texts)) {}

    // Takes the objects made for the publisher; the writer goes to the gate.
    void open(WriterParts parts) {
        topic = std::move(parts.topic);
        publisher = std::move(parts.publisher);
        writes.gate.open(std::move(parts.writer));
    }

    // Deletes the writer once the writes under way have ended, after waiting for its
    // acknowledgements, and lets the topic go; the DDS publisher stays until destruction.
    void release() {
        auto writer = writes.gate.close();
        auto released = std::move(topic);
        writer.reset();
        released.reset();
    }

    // Whether release() has let the writer go (the process's end asks).
    bool released() { return writes.gate.released(); }

    eprosima::fastdds::rtps::InstanceHandle_t instance;

private:
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> publisher;

public:
    WritePath writes;
};

} // namespace dov::kiv::dds::detail::ps

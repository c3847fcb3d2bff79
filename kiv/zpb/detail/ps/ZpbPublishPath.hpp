#pragma once

#include <kiv/ps/detail/SerializingPublisher.hpp>
#include <kiv/zpb/detail/ps/EntityState.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace dov::kiv::zpb::detail::ps {

// A sample as a zpb publisher sends it: its message's bytes, or why its publish refuses it.
struct ZpbSerializedSample : dov::kiv::ps::detail::SerializedSample {
    // Out of line, in the core, with the class's type information: publishSerialized tells a
    // sample of this binding by it, whichever library made the sample.
    ~ZpbSerializedSample() override;

    // Mutable: a publish hands the socket a share of it, which counts a reference in it.
    mutable zmq::message_t frame;
    // Whether `frame` holds the bytes; an entity too large for protobuf has none.
    bool serialized = false;
    // The refusal of an incomplete entity, which is not serialised.
    std::string refusal;
};

// Where one publish takes the entity frame from: `fill` fills `frame` from `source` (a sample
// of the topic's type, or a ZpbSerializedSample) with the publisher's logger at hand, or
// refuses the sample by throwing or by answering false (it could not be serialised).
struct ZpbEntityFrame {
    using Fill = bool (*)(const void* source, zmq::message_t& frame, log4cplus::Logger& logger);

    Fill fill;
    const void* source;

    // The frame of a sample serialised before: the same checks, in the same order, of what
    // was taken from the sample then.
    static ZpbEntityFrame of(const ZpbSerializedSample& serialized);
};

// The sending half of a zpb publisher, whatever its sample type: the topic's frame, the
// DEALER socket of the runtime through which its messages go, the sequence of its headers,
// and the publish path that a topic publisher and its instance publishers share.
class ZpbPublishPath {
public:
    // Judges the URI and makes the socket; `typeHash` goes into every header.
    ZpbPublishPath(const std::string& uri, uint32_t typeHash, ZpbKiv& zpbKiv);

    ZpbPublishPath(const ZpbPublishPath&) = delete;
    ZpbPublishPath& operator=(const ZpbPublishPath&) = delete;

    // One message of three frames (topic frame, header, entity bytes), sent without blocking
    // and retried with a doubling back-off until the socket has taken it or the deadline has
    // passed, the deadline on the wall clock, which also stamps the sample. `state` is the
    // publisher's, refused unless INITIALIZED before the lock, after it and between attempts.
    void publish(const double* timestamp, const std::chrono::milliseconds& timeout,
                 const std::atomic<EntityState>& state, const ZpbEntityFrame& entityFrame);

    // Taken by every publish for its whole path; a close takes it so that no publish is
    // under way when the socket leaves the runtime.
    std::mutex& mutex() { return publishMutex; }

    // Once the publisher is registered: the runtime's direct way to the endpoint's socket,
    // or none where it offers none. Before any publish.
    void sendDirectly(std::shared_ptr<ZpbKiv::DirectPublish> way) { direct = std::move(way); }

    // What the runtime knows the publisher by.
    const std::string& endpoint() const { return endpointUri; }
    std::string identity() const;

    // "qem.kiv.zpb.publisher", which the publisher's refusals and send failures go to.
    log4cplus::Logger& logger() const { return publisherLogger; }

private:
    bool attemptSend(const std::string& zpbHeaderFrame, zmq::message_t& zpbDataEntityMsg);

    int topicIdHash = 0;
    const uint32_t typeHash;
    std::string topicIdFrame;
    std::string endpointUri;
    // Not const in the const accessor: obtainImpl takes the logger by reference.
    mutable log4cplus::Logger publisherLogger = log4cplus::Logger::getInstance("qem.kiv.zpb.publisher");
    std::unique_ptr<zmq::socket_t> socket;
    // The runtime's direct way to the endpoint's socket, once registered.
    std::shared_ptr<ZpbKiv::DirectPublish> direct;
    uint32_t sequence = 0;
    std::mutex publishMutex;
};

// Gives subscribers that connect just after the registration time to subscribe before the
// first sample leaves, since a subscription made later does not see earlier samples.
void slowJoinerDelay(const dov::kiv::Kiv::Properties& properties);

} // namespace dov::kiv::zpb::detail::ps

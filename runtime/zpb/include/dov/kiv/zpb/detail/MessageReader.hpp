#pragma once

#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <zpb.pb.h>

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dov::kiv::zpb::detail {

// How a receiver judges the topic frame of a message.
enum class TopicCheck {
    // Every byte of it must be the receiver's own topic frame: a subscription's socket may
    // carry other topics of the same publisher.
    SAME_FRAME,
    // Its version must be the runtime's: a reply or a request may name any topic, and what
    // follows the version and the hash means nothing.
    SAME_VERSION,
};

// Where the reading of a message stopped.
enum class ReadResult {
    // What was asked for is read, within the bound.
    READ,
    // A topic frame shorter than a version and a hash.
    SHORT_TOPIC,
    // Another topic frame than the receiver's (TopicCheck::SAME_FRAME).
    OTHER_TOPIC,
    // Another protocol version (TopicCheck::SAME_VERSION).
    OTHER_VERSION,
    // The frame just taken carries the message over the bound.
    TOO_LARGE,
    // The message ended before the part asked for.
    TOO_FEW_FRAMES,
    // A second frame that is no header: too long for one, or no ZpbHeader.
    BAD_HEADER,
    // A frame follows the payload; the message is refused at it.
    SURPLUS_FRAMES,
};

// One message of the wire (topic frame, header, payload) as a receiver takes it off its socket:
// every frame is looked at before the next is taken and counted against one MessageBudget, so
// a peer's message never costs more than the bound. Whatever is left of the message unread
// when the reader goes (a refusal, an exception, a part nobody asked for) is discarded with
// it, one frame at a time, so that the next read starts at the first frame of the next
// message. Not for use from two threads at once.
class MessageReader {
public:
    // bound: as maxMessageSize gives it.
    MessageReader(zmq::socket_t& socket, int64_t bound) noexcept : m_socket(socket), m_budget(bound) {}
    ~MessageReader();

    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    // Takes the first frame of the next message without waiting; false when none waits.
    bool begin();
    // The same on a ROUTER, whose first frame (`route`) is the socket's own, not the peer's: it
    // does not count against the bound, and the topic frame follows it.
    bool beginRouted(std::string& route);

    // Reads and judges the topic frame, then reads the header. `own`: the receiver's topic
    // frame, for TopicCheck::SAME_FRAME.
    ReadResult readHead(TopicCheck check, const std::string& own = {});
    // Reads the payload, the message's last frame.
    ReadResult readPayload();
    // Whether the message has frames not read yet.
    bool hasMore() const { return m_more; }
    // Drops what is left of the message now.
    void discard();

    zmq::socket_t& socket() { return m_socket; }
    // The topic frame as received, and its version and topic hash (from SHORT_TOPIC on).
    const zmq::message_t& topicFrame() const { return m_topic; }
    int32_t version() const { return m_version; }
    uint32_t topicId() const { return m_topicId; }
    // The version and the hash of the topic frame: the bytes a reply carries back.
    const std::string& topicIdentity() const { return m_identity; }
    std::size_t headerSize() const { return m_headerSize; }
    const dov::kiv::zpb::rr::ZpbHeader& header() const { return m_header; }
    zmq::message_t& payload() { return m_payload; }

private:
    // The next frame of the message into `frame`; false when the message has ended.
    bool next(zmq::message_t& frame);

    zmq::socket_t& m_socket;
    MessageBudget m_budget;
    bool m_more = false;
    bool m_routed = false;
    zmq::message_t m_topic;
    std::string m_identity;
    int32_t m_version = 0;
    uint32_t m_topicId = 0;
    std::size_t m_headerSize = 0;
    dov::kiv::zpb::rr::ZpbHeader m_header;
    zmq::message_t m_payload;
};

} // namespace dov::kiv::zpb::detail

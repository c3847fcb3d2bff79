#include <dov/kiv/zpb/detail/MessageReader.hpp>

#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>

#include <cstring>

namespace dov::kiv::zpb::detail {

MessageReader::~MessageReader() {
    try {
        discard();
    } catch (...) {
        // The socket is gone with its context; nothing is left to read.
    }
}

bool MessageReader::begin() {
    if (!retryOnEintr([&] { return m_socket.recv(m_topic, zmq::recv_flags::dontwait); })) {
        return false;
    }
    m_more = m_topic.more();
    return true;
}

bool MessageReader::beginRouted(std::string& route) {
    zmq::message_t frame;
    if (!retryOnEintr([&] { return m_socket.recv(frame, zmq::recv_flags::dontwait); })) {
        return false;
    }
    m_more = frame.more();
    route.assign(frame.data<char>(), frame.size());
    m_routed = true;
    return true;
}

bool MessageReader::next(zmq::message_t& frame) {
    // The frames of a message arrive together, so one announced is there; not waiting keeps a
    // broken peer from stalling the runtime's thread.
    if (!m_more || !retryOnEintr([&] { return m_socket.recv(frame, zmq::recv_flags::dontwait); })) {
        m_more = false;
        return false;
    }
    m_more = frame.more();
    return true;
}

ReadResult MessageReader::readHead(TopicCheck check, const std::string& own) {
    if (m_routed && !next(m_topic)) {
        return ReadResult::TOO_FEW_FRAMES;
    }
    if (m_topic.size() < TOPIC_FRAME_SIZE) {
        return ReadResult::SHORT_TOPIC;
    }
    m_identity.assign(m_topic.data<char>(), TOPIC_FRAME_SIZE);
    m_version = getFrame0Version(m_identity);
    m_topicId = getFrame0TopicId(m_identity);
    if (check == TopicCheck::SAME_FRAME) {
        if (m_topic.size() != own.size() || std::memcmp(m_topic.data(), own.data(), own.size()) != 0) {
            return ReadResult::OTHER_TOPIC;
        }
    } else if (m_version != ZPB_VERSION) {
        return ReadResult::OTHER_VERSION;
    }
    if (!m_budget.take(m_topic.size())) {
        return ReadResult::TOO_LARGE;
    }
    zmq::message_t frame;
    if (!next(frame)) {
        return ReadResult::TOO_FEW_FRAMES;
    }
    m_headerSize = frame.size();
    if (frame.size() > MAX_HEADER_SIZE) {
        return ReadResult::BAD_HEADER;
    }
    if (!m_budget.take(frame.size())) {
        return ReadResult::TOO_LARGE;
    }
    if (!parseComplete(m_header, frame.data(), frame.size())) {
        return ReadResult::BAD_HEADER;
    }
    return ReadResult::READ;
}

ReadResult MessageReader::readPayload() {
    if (!next(m_payload)) {
        return ReadResult::TOO_FEW_FRAMES;
    }
    if (m_more) {
        // Refused at its first surplus frame, which goes with the payload; the rest is
        // discarded one frame at a time.
        m_payload.rebuild();
        return ReadResult::SURPLUS_FRAMES;
    }
    if (!m_budget.take(m_payload.size())) {
        m_payload.rebuild();
        return ReadResult::TOO_LARGE;
    }
    return ReadResult::READ;
}

void MessageReader::discard() {
    if (m_more) {
        m_more = false;
        discardFrames(m_socket);
    }
}

} // namespace dov::kiv::zpb::detail

// The reader of a zpb command client's replies: what it refuses, and the reply decoded into its
// envelope.
#include <kiv/zpb/detail/rr/ReplyReader.hpp>

#include <dov/kiv/zpb/detail/MessageReader.hpp>

#include <zpb.pb.h>

#include <log4cplus/loggingmacros.h>

#include <exception>
#include <memory>
#include <string>

namespace dov::kiv::zpb::detail::rr {

ReplyReader::ReplyReader(ReplyType type, int64_t maxMessageSize, log4cplus::Logger logger, util::LogThrottle& throttle)
    : m_type(type), m_maxMessageSize(maxMessageSize), m_logger(std::move(logger)), m_throttle(throttle) {}

ReplyReader::Read ReplyReader::read(zmq::socket_t& socket, std::vector<Arrival>& arrived) {
    try {
        MessageReader message(socket, m_maxMessageSize);
        if (!message.begin()) {
            return Read::NONE;
        }
        const ReadResult head = message.readHead(TopicCheck::SAME_VERSION);
        if (head != ReadResult::SHORT_TOPIC) {
            LOG4CPLUS_TRACE(m_logger,
                            "Zpb ClientAsync: Got topicId = " << message.topicId() << " version=" << message.version());
        }
        switch (head) {
        case ReadResult::READ:
            break;
        case ReadResult::SHORT_TOPIC:
            warn(log4cplus::WARN_LOG_LEVEL, "short topic frame",
                 "ClientAsync: expecting topic id frame to be at least 8 bytes ");
            return Read::TAKEN;
        case ReadResult::OTHER_VERSION:
            warn(log4cplus::ERROR_LOG_LEVEL, "version mismatch", "Zpb ClientAsync: VERSION MISMATCH!!!!!");
            return Read::OTHER_VERSION;
        case ReadResult::TOO_LARGE:
            warn(log4cplus::WARN_LOG_LEVEL, "reply too large", "Reply too large for ClientAsync socket. Ignoring reply!");
            return Read::TAKEN;
        case ReadResult::TOO_FEW_FRAMES:
            warn(log4cplus::WARN_LOG_LEVEL, "missing frames", "Malformed message received, missing frames.");
            return Read::TAKEN;
        default:
            warn(log4cplus::WARN_LOG_LEVEL, "header", "Parsing zpbHeader failed for ASyncClient socket");
            return Read::TAKEN;
        }
        const auto& header = message.header();
        if (!header.has_sequence()) {
            warn(log4cplus::WARN_LOG_LEVEL, "no sequence", "Malformed header received (missing sample seq).");
            return Read::TAKEN;
        }
        switch (message.readPayload()) {
        case ReadResult::READ:
            break;
        case ReadResult::SURPLUS_FRAMES:
            warn(log4cplus::WARN_LOG_LEVEL, "surplus frames",
                 "Reply with surplus frames for ClientAsync socket. Ignoring reply!");
            arrived.push_back(Arrival{header.sequence(), nullptr, "Reply not recognized"});
            return Read::TAKEN;
        case ReadResult::TOO_LARGE:
            warn(log4cplus::WARN_LOG_LEVEL, "reply too large", "Reply too large for ClientAsync socket. Ignoring reply!");
            arrived.push_back(Arrival{header.sequence(), nullptr, "Reply too large"});
            return Read::TAKEN;
        default:
            warn(log4cplus::WARN_LOG_LEVEL, "missing frames", "Malformed message received, missing frames.");
            return Read::TAKEN;
        }
        const zmq::message_t& payload = message.payload();
        std::unique_ptr<google::protobuf::MessageLite> reply = m_type.make();
        if (!parseComplete(*reply, payload.data(), payload.size())) {
            auto bare = std::make_unique<dov::kiv::zpb::rr::ReplyHeader>();
            if (!parseComplete(*bare, payload.data(), payload.size())) {
                warn(log4cplus::WARN_LOG_LEVEL, "reply not recognized",
                     "Reply not recognized for ASyncClient socket. Ignoring reply!");
                arrived.push_back(Arrival{header.sequence(), nullptr, "Reply not recognized"});
                return Read::TAKEN;
            }
            reply = m_type.headerOnly(std::move(bare));
        }
        arrived.push_back(Arrival{header.sequence(), std::move(reply), nullptr});
    } catch (const std::exception& e) {
        m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "unreadable reply",
                       [&] { return std::string("Failed to process reply. msg:") + e.what(); });
    }
    return Read::TAKEN;
}

void ReplyReader::warn(log4cplus::LogLevel level, const char* kind, const char* text) {
    m_throttle.log(m_logger, level, {}, kind, [text] { return std::string(text); });
}

} // namespace dov::kiv::zpb::detail::rr

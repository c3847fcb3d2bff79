#pragma once

#include <kiv/zpb/detail/rr/PendingCalls.hpp>

#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>

#include <zpb.pb.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::zpb::detail::rr {

// What a client takes of the replies on its socket: each through the wire's reader (one
// MessageBudget, the runtime's version), as an arrival for the pending calls or, where the
// server's answer to a known request is unusable, as that request's failure. A record about a
// reply is held back per kind, all replies coming from one server.
template <typename Reply>
class ReplyReader {
public:
    using Arrival = typename PendingCalls<Reply>::Arrival;

    enum class Read {
        // No reply waited.
        NONE,
        // A reply was taken off the socket, usable or not.
        TAKEN,
        // The service speaks another protocol version: none of the calls will be answered in a
        // form the client can read.
        OTHER_VERSION,
    };

    ReplyReader(int64_t maxMessageSize, log4cplus::Logger logger, util::LogThrottle& throttle)
        : m_maxMessageSize(maxMessageSize), m_logger(std::move(logger)), m_throttle(throttle) {}

    // Reads the next reply into `arrived`. A reply with a frame too many or too many bytes ends
    // where the reader finds it; what is left of it goes unread.
    Read read(zmq::socket_t& socket, std::vector<Arrival>& arrived) {
        try {
            MessageReader message(socket, m_maxMessageSize);
            if (!message.begin()) {
                return Read::NONE;
            }
            const ReadResult head = message.readHead(TopicCheck::SAME_VERSION);
            if (head != ReadResult::SHORT_TOPIC) {
                LOG4CPLUS_TRACE(m_logger, "Zpb ClientAsync: Got topicId = " << message.topicId()
                                                                            << " version=" << message.version());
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
                arrived.push_back(Arrival{header.sequence(), Reply(), "Reply not recognized"});
                return Read::TAKEN;
            case ReadResult::TOO_LARGE:
                warn(log4cplus::WARN_LOG_LEVEL, "reply too large", "Reply too large for ClientAsync socket. Ignoring reply!");
                arrived.push_back(Arrival{header.sequence(), Reply(), "Reply too large"});
                return Read::TAKEN;
            default:
                warn(log4cplus::WARN_LOG_LEVEL, "missing frames", "Malformed message received, missing frames.");
                return Read::TAKEN;
            }
            const zmq::message_t& payload = message.payload();
            Reply reply;
            if (!parseComplete(reply, payload.data(), payload.size())) {
                auto bare = std::make_unique<dov::kiv::zpb::rr::ReplyHeader>();
                if (!parseComplete(*bare, payload.data(), payload.size())) {
                    warn(log4cplus::WARN_LOG_LEVEL, "reply not recognized",
                         "Reply not recognized for ASyncClient socket. Ignoring reply!");
                    arrived.push_back(Arrival{header.sequence(), Reply(), "Reply not recognized"});
                    return Read::TAKEN;
                }
                reply.Clear();
                reply.set_allocated_header(bare.release());
            }
            arrived.push_back(Arrival{header.sequence(), std::move(reply), nullptr});
        } catch (const std::exception& e) {
            m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, {}, "unreadable reply",
                           [&] { return std::string("Failed to process reply. msg:") + e.what(); });
        }
        return Read::TAKEN;
    }

private:
    void warn(log4cplus::LogLevel level, const char* kind, const char* text) {
        m_throttle.log(m_logger, level, {}, kind, [text] { return std::string(text); });
    }

    const int64_t m_maxMessageSize;
    log4cplus::Logger m_logger;
    util::LogThrottle& m_throttle;
};

} // namespace dov::kiv::zpb::detail::rr

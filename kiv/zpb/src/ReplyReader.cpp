// The reader of a zpb command client's replies: what it refuses, and the reply decoded into its
// envelope.
#include "ReplyReader.hpp"

#include <dov/kiv/zpb/detail/MessageReader.hpp>

#include <zpb.pb.h>

#include <log4cplus/loggingmacros.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace dov::kiv::zpb::detail::rr {

namespace {

// These log texts stand here because two rows of the table below use each of them. What a failed
// call reports is a separate, shorter text at the end of its row.
constexpr const char* NOT_RECOGNIZED = "Reply not recognized for ASyncClient socket. Ignoring reply!";
constexpr const char* TOO_LARGE = "Reply too large for ClientAsync socket. Ignoring reply!";
constexpr const char* MISSING_FRAMES = "Malformed message received, missing frames.";
constexpr const char* BAD_HEADER = "Parsing zpbHeader failed for ASyncClient socket";

// A client warns of a reply it cannot use and drops it; where it knows the call the reply answers,
// the call fails at once rather than at its time-out. All replies come from one server.
const Judgements REPLY_REFUSALS{
    {Refusal::SHORT_TOPIC,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "short topic frame",
      "ClientAsync: expecting topic id frame to be at least 8 bytes "}},
    {Refusal::OTHER_VERSION,
     {Verdict::FAIL_ALL_CALLS, log4cplus::ERROR_LOG_LEVEL, "version mismatch",
      "Zpb ClientAsync: VERSION MISMATCH!!!!!"}},
    {Refusal::OTHER_TOPIC, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "header", BAD_HEADER}},
    {Refusal::BAD_HEADER, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "header", BAD_HEADER}},
    {Refusal::HEAD_TOO_LARGE, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "reply too large", TOO_LARGE}},
    {Refusal::HEAD_TOO_FEW_FRAMES, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "missing frames", MISSING_FRAMES}},
    {Refusal::NO_SEQUENCE,
     {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "no sequence", "Malformed header received (missing sample seq)."}},
    {Refusal::PAYLOAD_TOO_FEW_FRAMES, {Verdict::DROP, log4cplus::WARN_LOG_LEVEL, "missing frames", MISSING_FRAMES}},
    {Refusal::PAYLOAD_TOO_LARGE,
     {Verdict::FAIL_CALL, log4cplus::WARN_LOG_LEVEL, "reply too large", TOO_LARGE, "Reply too large"}},
    {Refusal::SURPLUS_FRAMES,
     {Verdict::FAIL_CALL, log4cplus::WARN_LOG_LEVEL, "surplus frames",
      "Reply with surplus frames for ClientAsync socket. Ignoring reply!", "Reply not recognized"}},
    // The reply envelope is the service's own: a reply of another service does not decode.
    {Refusal::OTHER_TYPE,
     {Verdict::FAIL_CALL, log4cplus::WARN_LOG_LEVEL, "reply not recognized", NOT_RECOGNIZED, "Reply not recognized"}},
    {Refusal::UNDECODABLE,
     {Verdict::FAIL_CALL, log4cplus::WARN_LOG_LEVEL, "reply not recognized", NOT_RECOGNIZED, "Reply not recognized"}},
    {Refusal::UNREADABLE,
     {Verdict::DROP, log4cplus::ERROR_LOG_LEVEL, "unreadable reply", "Failed to process reply. msg:{error}"}},
};

} // namespace

// The judge is built from the member m_logger, not from the parameter, so m_logger has to stay
// declared before m_refusals.
ReplyReader::ReplyReader(ReplyType type, int64_t maxMessageSize, log4cplus::Logger logger, util::LogThrottle& throttle)
    : m_type(type), m_maxMessageSize(maxMessageSize), m_logger(logger),
      m_refusals(REPLY_REFUSALS, m_logger, throttle) {}

// Works through the message in stages: topic and header, sequence, payload, decoding. The first
// stage that fails decides the refusal. The call becomes known with the sequence, so refusals
// before that point pass no call and leave the pending calls to their time-outs, save for a
// version mismatch, which concerns them all.
ReplyReader::Read ReplyReader::read(zmq::socket_t& socket, std::vector<Arrival>& arrived) {
    try {
        MessageReader message(socket, m_maxMessageSize);
        if (!message.begin()) {
            return Read::NONE;
        }
        const ReadResult head = message.readHead(TopicCheck::SAME_VERSION);
        // A topic frame that is too short gives no topic id or version to log.
        if (head != ReadResult::SHORT_TOPIC) {
            LOG4CPLUS_TRACE(m_logger,
                            "Zpb ClientAsync: Got topicId = " << message.topicId() << " version=" << message.version());
        }
        if (head != ReadResult::READ) {
            return refuse(headRefusal(head), std::nullopt, arrived);
        }
        const auto& header = message.header();
        // The sequence is the request id under which PendingCalls::settle() looks up the call;
        // without it the reply cannot be matched.
        if (!header.has_sequence()) {
            return refuse(Refusal::NO_SEQUENCE, std::nullopt, arrived);
        }
        if (const ReadResult payload = message.readPayload(); payload != ReadResult::READ) {
            return refuse(payloadRefusal(payload), header.sequence(), arrived);
        }
        const zmq::message_t& payload = message.payload();
        std::unique_ptr<google::protobuf::MessageLite> reply = m_type.make();
        // A payload that does not parse as the service's full reply may still parse as a bare
        // ReplyHeader, and headerOnly() then makes a reply of the service's type from it. The
        // first, failed attempt is discarded with its object. When both attempts fail, the call is
        // failed as undecodable.
        if (!parseComplete(*reply, payload.data(), payload.size())) {
            auto bare = std::make_unique<dov::kiv::zpb::rr::ReplyHeader>();
            if (!parseComplete(*bare, payload.data(), payload.size())) {
                return refuse(Refusal::UNDECODABLE, header.sequence(), arrived);
            }
            reply = m_type.headerOnly(std::move(bare));
        }
        // The null failure marks the arrival as usable: settle() tests that field first and takes
        // the reply when it is null.
        arrived.push_back(Arrival{header.sequence(), std::move(reply), nullptr});
    } catch (const std::exception& e) {
        // No call is named here even if the header had been read, so the call goes on waiting
        // until a reply, a cancellation or the sweep ends it. The exception's text goes along for
        // the log record.
        return refuse(Refusal::UNREADABLE, std::nullopt, arrived, e.what());
    }
    return Read::TAKEN;
}

// Turns the table's verdict into what read() returns and, for a single failed call, into an
// arrival. A version mismatch adds no arrival: OTHER_VERSION leaves it to the caller to end the
// calls.
ReplyReader::Read ReplyReader::refuse(Refusal refusal, std::optional<int32_t> call, std::vector<Arrival>& arrived,
                                      const std::string& error) {
    RefusalFacts facts;
    facts.error = error;
    const Judgement& judgement = m_refusals.judge(refusal, facts);
    switch (judgement.verdict) {
    case Verdict::FAIL_ALL_CALLS:
        return Read::OTHER_VERSION;
    case Verdict::FAIL_CALL:
        if (call) {
            // For example, an oversized payload for sequence 7 gives an arrival with id 7, no
            // reply and "Reply too large", from which settle() makes that call's KivException. The
            // arrival holds a bare pointer, which stays valid because the texts are literals.
            arrived.push_back(Arrival{*call, nullptr, judgement.callFailure});
        }
        return Read::TAKEN;
    // A dropped reply still counts as taken, so that the caller does not mistake it for an empty
    // socket.
    default:
        return Read::TAKEN;
    }
}

} // namespace dov::kiv::zpb::detail::rr

// The receiving half of the zpb subscribers that no topic type touches: which messages belong to
// the subscription, and how a refused one is judged.
#include "ZpbMessageReader.hpp"

#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/PeerFault.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>

#include <network/uri.hpp>
#include <zpb.pb.h>

#include <log4cplus/loggingmacros.h>

namespace dov::kiv::zpb::detail::ps {
namespace {

// The {where} place takes the text that facts() builds from the socket name and subscriber id.
constexpr const char* HEADER_FAILED = "Parsing zpbHeader failed for {where}";
constexpr const char* PAYLOAD_FAILED = "Parsing zpbDataEntity failed for {where}";
constexpr const char* TOO_FEW_FRAMES = "Message has too few frames";

// A subscription has one publisher: a message of another topic is dropped with a record of its
// own, every other fault of the publisher's is thrown and recorded by the receive (UNREADABLE),
// its repetitions counted rather than each written out.
const Judgements SUBSCRIPTION_REFUSALS{
    {Refusal::SHORT_TOPIC,
     {Verdict::DROP, log4cplus::ERROR_LOG_LEVEL, "topic id mismatch",
      "Topic Id mismatch on received frame, expected: {expected} received: {topic}"}},
    {Refusal::OTHER_TOPIC,
     {Verdict::DROP, log4cplus::ERROR_LOG_LEVEL, "topic id mismatch",
      "Topic Id mismatch on received frame, expected: {expected} received: {topic}"}},
    {Refusal::OTHER_VERSION, {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "header", HEADER_FAILED}},
    {Refusal::HEAD_TOO_LARGE, {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "header", HEADER_FAILED}},
    {Refusal::BAD_HEADER, {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "header", HEADER_FAILED}},
    {Refusal::NO_SEQUENCE, {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "header", HEADER_FAILED}},
    {Refusal::HEAD_TOO_FEW_FRAMES,
     {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "unreadable message", TOO_FEW_FRAMES}},
    {Refusal::PAYLOAD_TOO_FEW_FRAMES,
     {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "unreadable message", TOO_FEW_FRAMES}},
    {Refusal::OTHER_TYPE,
     {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "type hash",
      "Remote data entity type hash does not match ({expected} != {received})."}},
    {Refusal::SURPLUS_FRAMES,
     {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "surplus frames",
      "Message has more than three frames for {where}"}},
    {Refusal::PAYLOAD_TOO_LARGE, {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "payload", PAYLOAD_FAILED}},
    {Refusal::UNDECODABLE, {Verdict::PEER_FAULT, log4cplus::ERROR_LOG_LEVEL, "payload", PAYLOAD_FAILED}},
    {Refusal::UNREADABLE,
     {Verdict::DROP, log4cplus::ERROR_LOG_LEVEL, "unreadable message", "Failed to process message. msg:{error}"}},
};

} // namespace

// The call that sets maxMessageSize is written with its full namespace because the member of the
// same name hides the function inside the class.
ZpbMessageReader::ZpbMessageReader(const std::string& uri, int32_t typeHash,
                                   const dov::kiv::Kiv::Properties& properties, std::string socketName,
                                   const log4cplus::Logger& logger)
    : disableTypeHashCheck(dov::kiv::util::getKivBoolProperty(properties, TYPE_HASH_PROPERTY, false)),
      typeHash(typeHash), maxMessageSize(dov::kiv::zpb::detail::maxMessageSize(properties)),
      socketName(std::move(socketName)), logger(logger) {
    // The URI is checked before anything is derived from it. The steps below then build on each
    // other: the path is the topic name, its hash the topic id, and the frame made from that hash
    // is what read() compares arrivals with.
    checkZpbUri(uri, false, true);
    topicName = network::uri(uri).path();
    topicIdHash = dov::kiv::util::topicNameHash(topicName);
    topicIdFrame = createFrame0(topicIdHash);
}

std::string ZpbMessageReader::subscriberId() const { return getSubscriberId(topicIdFrame); }

// Begins the message without looking at its frames. What is left of it goes when the local reader
// is destroyed at the end of the try block.
bool ZpbMessageReader::drop(zmq::socket_t& socket) const {
    try {
        MessageReader message(socket, maxMessageSize);
        return message.begin();
    } catch (const std::exception& e) {
        // Written straight to the logger, not through the throttle, so each failed drop leaves its
        // own record.
        LOG4CPLUS_ERROR(logger, "Failed to drop message. msg:" << e.what());
    }
    // A failure also counts as a message taken, as in receive(): false is kept for a socket on
    // which nothing waited.
    return true;
}

// Checks run from topic to type to payload, and the first refusal ends them. False comes back only
// where the judgement lets the message drop; a PEER_FAULT verdict leaves by exception, which
// receive() catches and passes to unreadable().
bool ZpbMessageReader::read(MessageReader& message) const {
    LOG4CPLUS_TRACE(logger, "Read topicIdFrame from " << socketName << ": " << subscriberId());
    const ReadResult head = message.readHead(TopicCheck::SAME_FRAME, topicIdFrame);
    // Fetched before the result is checked, so that the trace also shows the frame of a message
    // about to be refused.
    const zmq::message_t& frame = message.topicFrame();
    LOG4CPLUS_TRACE(logger, "Subscriber Topic frame:" << util::hexPreview(frame.data(), frame.size()));
    if (head != ReadResult::READ) {
        refusals().judge(headRefusal(head), facts(&message));
        return false;
    }
    LOG4CPLUS_TRACE(logger, "Read zpbHeaderFrame from " << socketName << ": " << subscriberId());
    // Converted to the signed type of typeHash, so that the comparison and the logged numbers use
    // the same form.
    const auto remoteHash = static_cast<int32_t>(message.header().type_hash());
    if (!disableTypeHashCheck && remoteHash != typeHash) {
        RefusalFacts hashes = facts(&message);
        // Replaces the topic frame that facts() put here, since this refusal compares type hashes:
        // 7 expected and 9 received reads "(7 != 9)".
        hashes.expected = std::to_string(typeHash);
        hashes.received = std::to_string(remoteHash);
        refusals().judge(Refusal::OTHER_TYPE, hashes);
        return false;
    }
    LOG4CPLUS_TRACE(logger, "Read zpbDataEntityFrame from " << socketName << ": " << subscriberId());
    if (const ReadResult payload = message.readPayload(); payload != ReadResult::READ) {
        refusals().judge(payloadRefusal(payload), facts(&message));
        return false;
    }
    return true;
}

// Uses raise() rather than judge() because callers such as decode() rely on it not returning.
// Thrown inside the accept callback of receive(), it ends in unreadable().
void ZpbMessageReader::undecodable() const { refusals().raise(Refusal::UNDECODABLE, facts()); }

// Runs inside the catch handler of receive(). The UNREADABLE entry has the verdict DROP, so the
// error is recorded here and not thrown again.
void ZpbMessageReader::unreadable(const std::exception& e) const {
    RefusalFacts unread = facts();
    unread.error = e.what();
    // A PeerFault brings the kind of the refusal that raised it, which goes with the record; any
    // other exception leaves the kind as facts() set it.
    if (const auto* fault = dynamic_cast<const PeerFault*>(&e)) {
        unread.kind = fault->kind();
    }
    refusals().judge(Refusal::UNREADABLE, unread);
}

// The judge is a temporary made for each call; the throttle it refers to belongs to the reader and
// outlasts it, and copies of the reader share that same throttle.
RefusalJudge ZpbMessageReader::refusals() const { return RefusalJudge(SUBSCRIPTION_REFUSALS, logger, *throttle); }

RefusalFacts ZpbMessageReader::facts(const MessageReader* message) const {
    RefusalFacts facts;
    facts.where = socketName + ":" + subscriberId();
    facts.expected = dov::kiv::util::hexStr(topicIdFrame);
    // Only a borrowed pointer, null when no message is at hand, so the facts must not be used
    // after the message reader is gone.
    facts.message = message;
    return facts;
}

} // namespace dov::kiv::zpb::detail::ps

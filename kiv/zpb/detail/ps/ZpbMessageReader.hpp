#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>
#include <dov/kiv/zpb/detail/PeerFault.hpp>
#include <dov/kiv/zpb/detail/Uris.hpp>
#include <network/uri.hpp>

#include <zpb.pb.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace dov::kiv::zpb::detail::ps {

// The receiving half that both zpb subscriber kinds share: which messages of the socket belong
// to the subscriber's topic and type, how they are taken off the socket and decoded. A message
// is always consumed whole, whatever is wrong with it, so that the next read starts at the
// first frame of the next message; a refused message is logged once, and never with its bytes.
class ZpbMessageReader {
public:
    static constexpr const char* TYPE_HASH_PROPERTY = "zpb.ps.disableTypeHashCheck";

    // socketName: how the log and error texts name the subscriber's socket.
    ZpbMessageReader(const std::string& uri, int32_t typeHash, const dov::kiv::Kiv::Properties& properties,
                     std::string socketName, const log4cplus::Logger& logger)
        : disableTypeHashCheck(dov::kiv::util::getKivBoolProperty(properties, TYPE_HASH_PROPERTY, false)),
          typeHash(typeHash), maxMessageSize(dov::kiv::zpb::detail::maxMessageSize(properties)), socketName(std::move(socketName)),
          logger(logger) {
        checkZpbUri(uri, false, true);
        topicName = network::uri(uri).path();
        topicIdHash = dov::kiv::util::topicNameHash(topicName);
        topicIdFrame = createFrame0(topicIdHash);
    }

    std::string subscriberId() const { return getSubscriberId(topicIdFrame); }

    // Reads one message and hands it to `accept` (as the reader, whose header() and payload()
    // are read) when it is of this topic and type, all inside one error handler: a
    // std::exception of the reading, the checks or `accept` is logged and ends with the rest of
    // the message discarded. False when no message waited.
    template <typename Accept>
    bool receive(zmq::socket_t& socket, Accept&& accept) const {
        try {
            MessageReader message(socket, maxMessageSize);
            if (!message.begin()) {
                return false;
            }
            if (read(message)) {
                accept(message);
            }
        } catch (const std::exception& e) {
            refused(e);
        }
        return true;
    }

    // Logs a message refused for `e`, which the reading, the checks or the decoding threw.
    void refused(const std::exception& e) const {
        // A subscription has one publisher: one peer, whose repeated faults are counted
        // rather than each written out.
        const auto* fault = dynamic_cast<const PeerFault*>(&e);
        log(log4cplus::ERROR_LOG_LEVEL, fault != nullptr ? fault->kind() : "unreadable message",
            [&] { return std::string("Failed to process message. msg:") + e.what(); });
    }

    // A payload is refused rather than cut short when it is longer than the protobuf parser can
    // take whole (checkPayload, as it is received) or does not parse into the entity.
    void checkPayload(const zmq::message_t& payload) const {
        if (!fitsMessageBound(payload.size(), maxMessageSize)) {
            refusePayload();
        }
    }
    [[noreturn]] void refusePayload() const {
        throw PeerFault("payload", "Parsing zpbDataEntity failed for " + socketName + ":" + subscriberId());
    }

    // Writes the record that text() makes, unless records of `kind` are being held back.
    template <typename Text>
    void log(log4cplus::LogLevel level, const char* kind, Text&& text) const {
        throttle->log(logger, level, {}, kind, std::forward<Text>(text));
    }

    // Takes one whole message off the socket unread, for a subscriber that does not receive: the
    // runtime keeps reporting input until it is gone. False when no message waited.
    bool drop(zmq::socket_t& socket) const {
        try {
            MessageReader message(socket, maxMessageSize);
            return message.begin();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Failed to drop message. msg:" << e.what());
        }
        return true;
    }

    bool disableTypeHashCheck;
    int32_t typeHash;
    std::string topicName;
    unsigned int topicIdHash = 0;
    std::string topicIdFrame;

private:
    // Whether the message is one to decode, its header and payload read. Frames of another
    // topic end the read; a malformed message throws. Each frame is looked at before the next
    // is read, and what is left goes with the reader.
    bool read(MessageReader& message) const {
        LOG4CPLUS_TRACE(logger, "Read topicIdFrame from " << socketName << ": " << subscriberId());
        const ReadResult head = message.readHead(TopicCheck::SAME_FRAME, topicIdFrame);
        const zmq::message_t& frame = message.topicFrame();
        LOG4CPLUS_TRACE(logger, "Subscriber Topic frame:" << util::hexPreview(frame.data(), frame.size()));
        switch (head) {
        case ReadResult::READ:
            break;
        case ReadResult::SHORT_TOPIC:
        case ReadResult::OTHER_TOPIC:
            log(log4cplus::ERROR_LOG_LEVEL, "topic id mismatch", [&] {
                return "Topic Id mismatch on received frame, expected: " + dov::kiv::util::hexStr(topicIdFrame) +
                       " received: " + util::hexPreview(frame.data(), frame.size());
            });
            return false;
        case ReadResult::TOO_FEW_FRAMES:
            throw PeerFault("unreadable message", "Message has too few frames");
        default:
            throw PeerFault("header", "Parsing zpbHeader failed for " + socketName + ":" + subscriberId());
        }
        LOG4CPLUS_TRACE(logger, "Read zpbHeaderFrame from " << socketName << ": " << subscriberId());
        const auto remoteHash = static_cast<int32_t>(message.header().type_hash());
        if (!disableTypeHashCheck && remoteHash != typeHash) {
            throw PeerFault("type hash", "Remote data entity type hash does not match (" + std::to_string(typeHash) +
                                             " != " + std::to_string(remoteHash) + ").");
        }
        LOG4CPLUS_TRACE(logger, "Read zpbDataEntityFrame from " << socketName << ": " << subscriberId());
        switch (message.readPayload()) {
        case ReadResult::READ:
            return true;
        case ReadResult::SURPLUS_FRAMES:
            throw PeerFault("surplus frames", "Message has more than three frames for " + socketName + ":" + subscriberId());
        case ReadResult::TOO_LARGE:
            refusePayload();
        default:
            throw PeerFault("unreadable message", "Message has too few frames");
        }
    }

    int64_t maxMessageSize;
    std::string socketName;
    // Not const in the const reads: the logging macros take a const logger by copy, a reference
    // count taken and given back for every record looked at, four per message received.
    mutable log4cplus::Logger logger;
    // Shared, so that the reader stays copyable.
    std::shared_ptr<util::LogThrottle> throttle = std::make_shared<util::LogThrottle>();
};

} // namespace dov::kiv::zpb::detail::ps

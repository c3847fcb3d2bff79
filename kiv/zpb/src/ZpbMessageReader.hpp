#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/zpb/detail/MessageLimits.hpp>
#include <dov/kiv/zpb/detail/MessageReader.hpp>
#include <dov/kiv/zpb/detail/Refusals.hpp>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace dov::kiv::zpb::detail::ps {

// The receiving half that both zpb subscriber kinds share: which messages of the socket belong
// to the subscriber's topic and type, how they are taken off the socket and decoded. A message
// is always consumed whole, whatever is wrong with it, so that the next read starts at the
// first frame of the next message; a refused message is judged (RefusalJudge) and logged once,
// and never with its bytes. Compiled once (kiv/zpb/src) but for the calls that know the type.
class ZpbMessageReader {
public:
    static constexpr const char* TYPE_HASH_PROPERTY = "zpb.ps.disableTypeHashCheck";

    // socketName: how the log and error texts name the subscriber's socket.
    ZpbMessageReader(const std::string& uri, int32_t typeHash, const dov::kiv::Kiv::Properties& properties,
                     std::string socketName, const log4cplus::Logger& logger);

    std::string subscriberId() const;

    // Reads one message and hands it to `accept` (as the reader, whose header() and payload()
    // are read) when it is of this topic and type, all inside one error handler: a
    // std::exception of the reading, the checks or `accept` is judged unreadable and ends with
    // the rest of the message discarded. False when no message waited.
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
            unreadable(e);
        }
        return true;
    }

    // The entity of class ST that the payload encodes; a payload that does not parse, or that is
    // longer than the protobuf parser can take whole, is refused rather than cut short.
    template <typename ST>
    std::unique_ptr<ST> decode(const zmq::message_t& payload) const {
        auto entity = std::make_unique<ST>();
        if (!fitsMessageBound(payload.size(), maxMessageSize) || !entity->fromByteArray(payload.data(), payload.size())) {
            undecodable();
        }
        return entity;
    }

    // Refuses a payload longer than the protobuf parser can take whole, as it is received; the
    // parse into the entity comes after, with the batch (undecodable() where it fails).
    void checkPayload(const zmq::message_t& payload) const {
        if (!fitsMessageBound(payload.size(), maxMessageSize)) {
            undecodable();
        }
    }
    // Throws the refusal of a payload that does not parse into the entity.
    [[noreturn]] void undecodable() const;
    // Records what ended a receive.
    void unreadable(const std::exception& e) const;

    // Writes the record that text() makes, unless records of `kind` are being held back.
    template <typename Text>
    void log(log4cplus::LogLevel level, const char* kind, Text&& text) const {
        throttle->log(logger, level, {}, kind, std::forward<Text>(text));
    }

    // Takes one whole message off the socket unread, for a subscriber that does not receive: the
    // runtime keeps reporting input until it is gone. False when no message waited.
    bool drop(zmq::socket_t& socket) const;

    bool disableTypeHashCheck;
    int32_t typeHash;
    std::string topicName;
    unsigned int topicIdHash = 0;
    std::string topicIdFrame;

private:
    // Whether the message is one to decode, its header and payload read. Frames of another
    // topic end the read; a malformed message throws its PeerFault. Each frame is looked at
    // before the next is read, and what is left goes with the reader.
    bool read(MessageReader& message) const;
    RefusalJudge refusals() const;
    RefusalFacts facts(const MessageReader* message = nullptr) const;

    int64_t maxMessageSize;
    std::string socketName;
    // Not const in the const reads: the logging macros take a const logger by copy, a reference
    // count taken and given back for every record looked at, four per message received.
    mutable log4cplus::Logger logger;
    // Shared, so that the reader stays copyable.
    std::shared_ptr<util::LogThrottle> throttle = std::make_shared<util::LogThrottle>();
};

} // namespace dov::kiv::zpb::detail::ps

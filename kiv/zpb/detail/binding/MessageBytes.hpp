#pragma once

#include <google/protobuf/message_lite.h>
#include <zmq.hpp>

#include <climits>
#include <cstddef>
#include <string>

namespace dov::kiv::zpb::detail::binding {

// The protobuf encoding of an entity's message. Required members that were never set are
// left out rather than refused: an entity writes what it holds, and the receiver's parse
// decides whether that is a complete sample.

// Sizes the ZeroMQ message exactly once and serialises straight into its buffer. A message
// larger than protobuf can encode is refused before anything is allocated.
inline bool serializeMessage(const google::protobuf::MessageLite& message, zmq::message_t& out) {
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    out.rebuild(size);
    return message.SerializePartialToArray(out.data(), static_cast<int>(size));
}

inline bool serializeMessage(const google::protobuf::MessageLite& message, std::string& out) {
    return message.SerializePartialToString(&out);
}

// Parses the bytes in place, without copying them first. A range longer than protobuf can
// take is refused instead of being cut to a shorter length that might parse.
inline bool parseMessage(google::protobuf::MessageLite& message, const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    return message.ParsePartialFromArray(data, static_cast<int>(size)) && message.IsInitialized();
}

inline bool parseMessage(google::protobuf::MessageLite& message, const std::string& bytes) {
    return parseMessage(message, bytes.data(), bytes.size());
}

} // namespace dov::kiv::zpb::detail::binding

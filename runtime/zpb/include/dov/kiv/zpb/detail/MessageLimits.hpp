#pragma once

#include <dov/kiv/Kiv.hpp>

#include <cstddef>
#include <cstdint>

namespace google::protobuf {
class MessageLite;
}

namespace dov::kiv::zpb::detail {

// The largest message frame, in bytes, that the runtime's network sockets take from a peer and
// that the bindings hand to the protobuf parser. ZeroMQ disconnects a peer that announces a
// larger frame before it is received. A value of 0 or below lifts the bound; the parser's own
// limit of INT_MAX bytes stays.
inline constexpr const char* MAX_MESSAGE_SIZE_PROPERTY = "zpb.maxMessageSize";
inline constexpr int64_t DEFAULT_MAX_MESSAGE_SIZE = int64_t{256} * 1024 * 1024;

// A ZpbHeader holds four numbers and one W3C trace parent, less than a hundred bytes; a frame
// this long is no header.
inline constexpr std::size_t MAX_HEADER_SIZE = 1024;

// The bound that the properties give, -1 for none. KivException for a value that is not a
// whole number.
int64_t maxMessageSize(const Kiv::Properties& properties);

// Whether a frame of `size` bytes is within `bound` (as maxMessageSize gives it) and within
// what the protobuf parser can take whole.
bool fitsMessageBound(std::size_t size, int64_t bound);

// The strict parse: the whole input decoded, within the parser's limit, and every required
// field present. Unlike the library's checking parse it writes nothing to any log; the caller
// says what it refused.
bool parseComplete(google::protobuf::MessageLite& message, const void* data, std::size_t size);

} // namespace dov::kiv::zpb::detail

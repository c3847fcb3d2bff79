#pragma once

#include <dov/kiv/Kiv.hpp>

#include <cstddef>
#include <cstdint>

namespace google::protobuf {
class MessageLite;
}

namespace dov::kiv::zpb::detail {

// The largest message, in bytes, all its frames together, that the runtime and the bindings take
// from a peer. ZeroMQ disconnects a peer that announces a larger frame before it is received; the
// receivers count the frames of a message against the bound as they read them. A value of 0 or
// below lifts the bound; the protobuf parser's own limit of INT_MAX bytes per frame stays.
inline constexpr const char* MAX_MESSAGE_SIZE_PROPERTY = "zpb.maxMessageSize";
inline constexpr int64_t DEFAULT_MAX_MESSAGE_SIZE = int64_t{256} * 1024 * 1024;

// A ZpbHeader holds four numbers and one W3C trace parent, less than a hundred bytes; a frame
// this long is no header.
inline constexpr std::size_t MAX_HEADER_SIZE = 1024;

// The bound that ZeroMQ applies to each frame of a network socket: the message bound, yet not
// below what ZeroMQ's own handshake exchanges, which the bound would otherwise refuse.
int64_t socketFrameBound(int64_t bound);

// The bound that the properties give, -1 for none. KivException for a value that is not a
// whole number.
int64_t maxMessageSize(const Kiv::Properties& properties);

// Whether a frame of `size` bytes is within `bound` (as maxMessageSize gives it) and within
// what the protobuf parser can take whole.
bool fitsMessageBound(std::size_t size, int64_t bound);

// What is left of the bound while a message is read: each frame is counted as it is taken off
// the socket, and the first one that takes the message past the bound ends it.
class MessageBudget {
public:
    // bound: as maxMessageSize gives it.
    explicit MessageBudget(int64_t bound) : m_left(bound), m_bounded(bound > 0) {}

    // Counts a frame of `size` bytes; false when the message's frames together are now over the
    // bound, or the frame is more than the protobuf parser takes whole.
    bool take(std::size_t size) {
        if (m_over || !fitsMessageBound(size, -1)) {
            m_over = true;
            return false;
        }
        if (m_bounded) {
            if (static_cast<uint64_t>(m_left) < size) {
                m_over = true;
                return false;
            }
            m_left -= static_cast<int64_t>(size);
        }
        return true;
    }

private:
    int64_t m_left;
    bool m_bounded;
    bool m_over = false;
};

// The strict parse: the whole input decoded, within the parser's limit, and every required
// field present. Unlike the library's checking parse it writes nothing to any log; the caller
// says what it refused.
bool parseComplete(google::protobuf::MessageLite& message, const void* data, std::size_t size);

} // namespace dov::kiv::zpb::detail

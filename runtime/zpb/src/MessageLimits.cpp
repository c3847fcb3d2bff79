/*
 * Derives socket and message size bounds from the configured limit, zero or less meaning
 * unlimited, and parses protobuf messages whose size fits an int.
 */
#include <dov/kiv/zpb/detail/MessageLimits.hpp>

#include <dov/kiv/util/Properties.hpp>

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <climits>

namespace dov::kiv::zpb::detail {

int64_t maxMessageSize(const Kiv::Properties& properties) {
    const long value = util::getLongProperty(properties, MAX_MESSAGE_SIZE_PROPERTY, DEFAULT_MAX_MESSAGE_SIZE);
    return value > 0 ? value : -1;
}

int64_t socketFrameBound(int64_t bound) {
    // ZeroMQ's greeting and READY command pass the same check as any frame.
    constexpr int64_t handshake = 1024;
    // A bound of 100 gives 1024, 5000 stays 5000, and 0 gives -1, ZeroMQ's value for no limit.
    return bound > 0 ? std::max(bound, handshake) : -1;
}

bool fitsMessageBound(std::size_t size, int64_t bound) {
    return size <= static_cast<std::size_t>(INT_MAX) && (bound <= 0 || size <= static_cast<uint64_t>(bound));
}

bool parseComplete(google::protobuf::MessageLite& message, const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    // The partial parse lets missing required fields pass without logging them; IsInitialized then
    // refuses the message.
    return message.ParsePartialFromArray(data, static_cast<int>(size)) && message.IsInitialized();
}

} // namespace dov::kiv::zpb::detail

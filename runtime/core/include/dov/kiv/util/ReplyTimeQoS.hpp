#pragma once

#include <dov/kiv/Kiv.hpp>

namespace dov::kiv::util {

// What a reply time of this many milliseconds means: none, no time-out.
inline constexpr long NO_REPLY_TIME = 2147483647L;

// The reply time bound of the list in milliseconds (replyTimeOf), or NO_REPLY_TIME when the
// list holds none.
long getReplyTimeQoS(const Kiv::RrQosList& qos);

} // namespace dov::kiv::util

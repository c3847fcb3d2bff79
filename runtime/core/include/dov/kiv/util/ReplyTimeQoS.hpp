#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/util/Time.hpp>

#include <chrono>

namespace dov::kiv::util {

// What a reply time of this many milliseconds means: none, no time-out.
inline constexpr long NO_REPLY_TIME = 2147483647L;

// The reply time bound of the list in milliseconds (replyTimeOf), or NO_REPLY_TIME when the
// list holds none.
long getReplyTimeQoS(const Kiv::RrQosList& qos);

// A reply time, or a call time-out, in milliseconds as the bound of a wait: NO_REPLY_TIME is
// none, UNBOUNDED_WAIT.
inline std::chrono::milliseconds replyTimeBound(long replyTimeMs) {
    return replyTimeMs == NO_REPLY_TIME ? UNBOUNDED_WAIT : std::chrono::milliseconds(replyTimeMs);
}

} // namespace dov::kiv::util

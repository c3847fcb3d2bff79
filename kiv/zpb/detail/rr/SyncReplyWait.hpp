#pragma once

#include <dov/kiv/Future.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ReplyTimeQoS.hpp>
#include <dov/kiv/util/ReplyWait.hpp>

#include <boost/thread/future.hpp>

#include <chrono>
#include <string>

namespace dov::kiv::zpb::detail::rr {

// The synchronous clients' wait: bounded by the reply time (none without one, or when it is too
// long for the clock; no wait when it is not positive), then the future's outcome. The calling
// thread may wait in its own way (util::ReplyWait), which may also give the call up.
inline std::string waitForReply(boost::future<std::string> reply, long replyTimeMs) {
    const auto ready = [&reply](std::chrono::milliseconds slice) {
        return util::waitFor(reply, slice) == boost::future_status::ready;
    };
    if (!util::waitForReply(ready, util::replyTimeBound(replyTimeMs))) {
        dov::kiv::throw_exception(TimeoutException("timeout"));
    }
    return reply.get();
}

} // namespace dov::kiv::zpb::detail::rr

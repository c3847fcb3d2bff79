#pragma once

#include "PendingCalls.hpp"

#include <kiv/zpb/detail/rr/ReplyDecoder.hpp>

#include <dov/kiv/util/LogThrottle.hpp>
#include <dov/kiv/zpb/detail/Refusals.hpp>

#include <zpb.pb.h>

#include <google/protobuf/message_lite.h>
#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dov::kiv::zpb::detail::rr {

// What a client takes of the replies on its socket: each through the wire's reader (one
// MessageBudget, the runtime's version), as an arrival for the pending calls or, where the
// server's answer to a known request is unusable, as that request's failure. A record about a
// reply is held back per kind, all replies coming from one server.
class ReplyReader {
public:
    using Arrival = PendingCalls::Arrival;

    enum class Read {
        // No reply waited.
        NONE,
        // A reply was taken off the socket, usable or not.
        TAKEN,
        // The service speaks another protocol version: none of the calls will be answered in a
        // form the client can read.
        OTHER_VERSION,
    };

    ReplyReader(ReplyType type, int64_t maxMessageSize, log4cplus::Logger logger, util::LogThrottle& throttle);

    // Reads the next reply into `arrived`. A reply with a frame too many or too many bytes ends
    // where the reader finds it; what is left of it goes unread.
    Read read(zmq::socket_t& socket, std::vector<Arrival>& arrived);

private:
    // Judges a refused reply, which answers `call` where its header was read.
    Read refuse(Refusal refusal, std::optional<int32_t> call, std::vector<Arrival>& arrived,
                const std::string& error = {});

    const ReplyType m_type;
    const int64_t m_maxMessageSize;
    log4cplus::Logger m_logger;
    RefusalJudge m_refusals;
};

} // namespace dov::kiv::zpb::detail::rr

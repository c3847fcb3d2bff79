/*
 * Gives each listed event a fixed text; a value outside the cases falls through the switch to
 * "UNKNOWN", so the result is never null.
 */
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

namespace dov::kiv::zpb::detail {

const char* eventName(ZpbKivEvent event) {
    switch (event) {
    case POLLER_READABLE: return "POLLER_READABLE";
    case REGISTERED: return "REGISTERED";
    case UNREGISTERED: return "UNREGISTERED";
    case CONNECTED: return "CONNECTED";
    case DISCONNECTED: return "DISCONNECTED";
    case HEARTBEAT_REQUEST: return "HEARTBEAT_REQUEST";
    case NO_EVENT: return "NO_EVENT";
    }
    return "UNKNOWN";
}

} // namespace dov::kiv::zpb::detail

#pragma once

#include <cstdint>

namespace dov::kiv::zpb::detail {

// What the zpb runtime tells a registered entity through EventsHandler::events.
enum ZpbKivEvent : int32_t {
    // The entity's socket has input; repeated while input is waiting.
    POLLER_READABLE = 1,
    // The registration is in place; subscribers and clients receive their socket with it.
    REGISTERED = 100,
    // The registration is withdrawn; no further event follows.
    UNREGISTERED = 101,
    // Clients only: the connection to the service's endpoint is up.
    CONNECTED = 102,
    // Clients only: the connection to the service's endpoint is lost.
    DISCONNECTED = 103,
    // Clients only: periodic; the client sweeps its pending requests and sends a heartbeat.
    HEARTBEAT_REQUEST = 104,
    // Not sent: the value entities hold before any event arrived.
    NO_EVENT = 105,
};

const char* eventName(ZpbKivEvent event);

} // namespace dov::kiv::zpb::detail

#pragma once

#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <memory>

namespace zmq {
class socket_t;
}

namespace dov::kiv::zpb::detail {

// Callback of an entity registered with the zpb runtime. The runtime holds handlers only by
// weak reference and calls them on its poller thread (a server's on the serving thread), one
// event at a time.
class EventsHandler {
public:
    // socket: the socket the event concerns (the subscription or reply socket with
    // REGISTERED and POLLER_READABLE; empty for publishers). With POLLER_READABLE the handler
    // reads what waits (one message, or a batch) and answers false once a read found nothing
    // more: the runtime delivers the event again until then, up to a bound per poll round.
    // Other events' results are ignored.
    virtual bool events(std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) = 0;

protected:
    ~EventsHandler() = default;
};

} // namespace dov::kiv::zpb::detail

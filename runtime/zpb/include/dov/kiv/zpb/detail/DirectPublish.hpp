#pragma once

#include <string>

namespace zmq {
class message_t;
}

namespace dov::kiv::zpb::detail {

// How a registered publisher sends from its own thread straight onto its endpoint's socket,
// which spares the runtime's publishing thread a wake-up per sample (ZpbKiv::directPublish).
class DirectPublish {
public:
    virtual ~DirectPublish() = default;
    // Sends the message on the endpoint's socket, unless something the publisher sent through
    // its DEALER has not gone out yet (it would be overtaken), the socket is in use at that
    // moment (by the publishing thread or another publisher of the endpoint), or the
    // publisher's registration has ended: false then, and the caller sends it through its
    // DEALER (with the payload untouched) and tells sentThroughHub once the DEALER took it.
    virtual bool send(const std::string& topicFrame, const std::string& header, zmq::message_t& payload) = 0;
    virtual void sentThroughHub() noexcept = 0;
};

} // namespace dov::kiv::zpb::detail

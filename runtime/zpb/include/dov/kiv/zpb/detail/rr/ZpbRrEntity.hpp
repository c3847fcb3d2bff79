#pragma once

#include <dov/kiv/rr/RrEntity.hpp>

#include <log4cplus/logger.h>

#include <string>

namespace zmq {
class socket_t;
}
namespace dov::kiv::zpb::rr {
class ZpbHeader;
}

namespace dov::kiv::zpb::detail::rr {

// Base of every service registered with a zpb server.
class ZpbRrEntity : private dov::kiv::rr::RrEntity {
public:
    ZpbRrEntity();
    virtual ~ZpbRrEntity();

    // Handles one request. Called on the runtime's serving thread with the frames after the
    // header still unread; the three routing strings go back unchanged with every reply
    // (ZpbServer::sendReply). Frames left unread are dropped by the server afterwards.
    virtual void processRequest(zmq::socket_t& socket, const std::string& route, const std::string& topicFrame,
                                const std::string& replyHeader, const dov::kiv::zpb::rr::ZpbHeader& header) = 0;
    virtual std::string serviceName() const;
    virtual std::string serviceDescription() const;

protected:
    log4cplus::Logger logger;
};

} // namespace dov::kiv::zpb::detail::rr

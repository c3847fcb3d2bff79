#pragma once

#include <dov/kiv/rr/RrEntity.hpp>

#include <log4cplus/logger.h>

#include <string>

namespace dov::kiv::zpb::detail {
class MessageReader;
}

namespace dov::kiv::zpb::detail::rr {

// The three routing strings of a request, handed back unchanged with its reply
// (ZpbServer::sendReply).
struct Routing {
    std::string route;
    std::string topicFrame;
    std::string replyHeader;
};

// Base of every service registered with a zpb server.
class ZpbRrEntity : private dov::kiv::rr::RrEntity {
public:
    ZpbRrEntity();
    virtual ~ZpbRrEntity();

    // Handles one request, called on the runtime's serving thread with its topic frame and
    // header read (request.header()) and the payload still to read, within what the server's
    // bound leaves of it. Frames left unread are dropped with the reader afterwards.
    virtual void processRequest(MessageReader& request, const Routing& routing) = 0;
    virtual std::string serviceName() const;
    virtual std::string serviceDescription() const;

protected:
    log4cplus::Logger logger;
};

} // namespace dov::kiv::zpb::detail::rr

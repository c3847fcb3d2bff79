#include "Sockets.hpp"

#include "RuntimeLogger.hpp"
#include "SocketBudget.hpp"

#include <dov/kiv/zpb/detail/Interruptible.hpp>

#include <log4cplus/loggingmacros.h>

namespace dov::kiv::zpb::detail::runtime {

bool receiveMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& parts) {
    parts.clear();
    zmq::message_t first;
    if (!retryOnEintr([&] { return socket.recv(first, zmq::recv_flags::dontwait); })) {
        return false;
    }
    parts.push_back(std::move(first));
    while (retryOnEintr([&] { return socket.get(zmq::sockopt::rcvmore); })) {
        zmq::message_t part;
        if (!retryOnEintr([&] { return socket.recv(part, zmq::recv_flags::dontwait); })) {
            break;
        }
        parts.push_back(std::move(part));
    }
    return true;
}

void forward(zmq::socket_t& socket, std::vector<zmq::message_t>& parts, std::size_t from) {
    for (std::size_t i = from; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const auto flags = last ? zmq::send_flags::dontwait : (zmq::send_flags::dontwait | zmq::send_flags::sndmore);
        if (!retryOnEintr([&] { return socket.send(parts[i], flags); })) {
            return;
        }
    }
}

bool sendRequestFrames(zmq::socket_t& socket, const std::string& topicFrame, const std::string& header,
                       zmq::message_t& payload) {
    const auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    if (!retryOnEintr([&] { return socket.send(zmq::buffer(topicFrame), more); })) {
        return false;
    }
    // Once the first frame is queued the rest of the message goes out with it.
    retryOnEintr([&] { return socket.send(zmq::buffer(header), more); });
    retryOnEintr([&] { return socket.send(payload, zmq::send_flags::dontwait); });
    return true;
}

std::string bindListening(zmq::socket_t& socket, const std::string& endpoint, const char* what,
                          const SocketBudget& budget) {
    try {
        retryOnEintr([&] { socket.bind(endpoint); });
        return {};
    } catch (const zmq::error_t& e) {
        const std::string failure = std::string("Cannot bind ") + what + " endpoint " + endpoint
                                    + ": code:" + std::to_string(e.num()) + " msg:" + budget.cause(e);
        LOG4CPLUS_ERROR(logger(), failure);
        socket.close();
        return failure;
    }
}

} // namespace dov::kiv::zpb::detail::runtime

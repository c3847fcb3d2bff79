/*
 * Moves whole multipart messages on and off ZeroMQ sockets without waiting. Receiving gathers the
 * frames into a vector the caller can reuse; both sending functions go through sendMessage and
 * turn an error code in its outcome into a zmq::error_t.
 */
#include "Sockets.hpp"

#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>

namespace dov::kiv::zpb::detail::runtime {

bool receiveMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& parts) {
    parts.clear();
    zmq::message_t first;
    if (!retryOnEintr([&] { return socket.recv(first, zmq::recv_flags::dontwait); })) {
        return false;
    }
    parts.push_back(std::move(first));
    // ZeroMQ hands over a multipart message as a whole, so once the first frame is here the rest
    // can be read without waiting; rcvmore tells after each frame whether another follows.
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
    const SendOutcome sent = sendMessage(socket, parts, from);
    if (sent.error != 0) {
        throw zmq::error_t(sent.error);
    }
}

bool sendRequestFrames(zmq::socket_t& socket, const std::string& topicFrame, const std::string& header,
                       zmq::message_t& payload) {
    const SendOutcome sent = sendMessage(socket, {topicFrame, header, payload});
    if (sent.error != 0) {
        throw zmq::error_t(sent.error);
    }
    return sent.sent();
}

} // namespace dov::kiv::zpb::detail::runtime

#pragma once

#include <zmq.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::zpb::detail::runtime {

using SocketPtr = std::shared_ptr<zmq::socket_t>;

// Takes the next whole message off the socket into `parts`, without waiting; false when none
// waits.
bool receiveMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& parts);

// Sends parts[from..] (sendMessage); a socket that cannot take the message now drops it. Throws
// what the socket throws.
void forward(zmq::socket_t& socket, std::vector<zmq::message_t>& parts, std::size_t from);

// Sends the three frames of a request without waiting (sendMessage); false when the socket did
// not take it whole. Throws what the socket throws.
bool sendRequestFrames(zmq::socket_t& socket, const std::string& topicFrame, const std::string& header,
                       zmq::message_t& payload);

} // namespace dov::kiv::zpb::detail::runtime

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zmq {
class message_t;
class socket_t;
}

namespace dov::kiv::zpb::detail {

// The protocol version carried in every topic-identity frame.
inline constexpr int32_t ZPB_VERSION = 1;

// The topic-identity frame: the protocol version and the topic hash, each four bytes in
// network byte order. Subscriptions match on all eight bytes.
inline constexpr std::size_t TOPIC_FRAME_SIZE = 8;
std::string createFrame0(unsigned int topicHash);
// Both throw KivException for a frame shorter than TOPIC_FRAME_SIZE.
uint32_t getFrame0TopicId(const std::string& frame);
int32_t getFrame0Version(const std::string& frame);

// The next frame of the message being received. Never blocks: a socket without input is a
// KivException.
std::string readFrame(zmq::socket_t& socket);
// The first frame of the next message into `frame`; false, and nothing read, when no message
// waits. Asking the socket this way costs less than asking it for its events first.
bool readFirstFrame(zmq::socket_t& socket, std::string& frame);
// Whether the frame just read is followed by another frame of the same message.
bool getSocketHasRcvMore(zmq::socket_t& socket);
// Drops what is left of the message being received.
void discardFrames(zmq::socket_t& socket);

// The routing identity under which the runtime knows the socket.
std::string getSocketIdentity(zmq::socket_t& socket);
// Printable name of a subscriber, for log records: its topic-identity frame in hex.
std::string getSubscriberId(const std::string& topicIdFrame);

} // namespace dov::kiv::zpb::detail

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zmq {
class message_t;
class socket_t;
}

namespace network {
class uri;
}

namespace dov::kiv::zpb::detail {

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
// Short printable form of a frame for the log: the first bytes in hex and the length. A frame
// of unknown origin may be any size.
std::string framePreview(const std::string& frame);
std::string framePreview(const void* data, std::size_t size);
// Printable name of a subscriber, for log records.
std::string getSubscriberId(const std::string& topicIdFrame);

// Throws KivException unless the URI is a zpb URI with host, port and a topic or service path.
// strict: also refuses a query or fragment; pubSub: requires the "zpb.ps" scheme, else "zpb.rr".
void checkZpbUri(const std::string& uri, bool strict, bool pubSub);
// Throws KivException, naming the URI, unless `port` (the port of `uri` as written) is a decimal
// number from 1 to 65535.
void checkZpbPort(const std::string& uri, const std::string& port);
// The TCP endpoint a zpb URI names, its port in decimal without leading zeros: "zpb.ps://host:080/t"
// and "zpb.ps://host:80/t" name one endpoint, which the runtime keys its sockets and servers by.
std::string zpbEndpoint(const network::uri& uri);

} // namespace dov::kiv::zpb::detail

#include <dov/kiv/zpb/detail/Frames.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/zpb/UriHelper.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <network/uri.hpp>

#include <zmq.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace dov::kiv::zpb::detail {
namespace {

// The memory a discarded message held, as far as it is known, from which on the allocator is
// asked to give its free pages back.
constexpr std::size_t TRIM_AFTER_DISCARDING = std::size_t{16} * 1024 * 1024;

void putUint32(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

uint32_t getUint32(const std::string& in, std::size_t offset) {
    const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[offset + i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

void requireFrame0(const std::string& frame) {
    if (frame.size() < TOPIC_FRAME_SIZE) {
        throw KivException("Topic frame too short: " + std::to_string(frame.size()) + " bytes");
    }
}

} // namespace

std::string createFrame0(unsigned int topicHash) {
    std::string frame;
    frame.reserve(TOPIC_FRAME_SIZE);
    putUint32(frame, static_cast<uint32_t>(ZpbKiv::ZPB_VERSION));
    putUint32(frame, topicHash);
    return frame;
}

uint32_t getFrame0TopicId(const std::string& frame) {
    requireFrame0(frame);
    return getUint32(frame, 4);
}

int32_t getFrame0Version(const std::string& frame) {
    requireFrame0(frame);
    return static_cast<int32_t>(getUint32(frame, 0));
}

std::string readFrame(zmq::socket_t& socket) {
    zmq::message_t message;
    if (!retryOnEintr([&] { return socket.recv(message, zmq::recv_flags::dontwait); })) {
        throw KivException("No frame to read");
    }
    return message.to_string();
}

bool readFirstFrame(zmq::socket_t& socket, std::string& frame) {
    zmq::message_t message;
    if (!retryOnEintr([&] { return socket.recv(message, zmq::recv_flags::dontwait); })) {
        return false;
    }
    frame.assign(static_cast<const char*>(message.data()), message.size());
    return true;
}

bool getSocketHasRcvMore(zmq::socket_t& socket) {
    return retryOnEintr([&] { return socket.get(zmq::sockopt::rcvmore); }) != 0;
}

void discardFrames(zmq::socket_t& socket) {
    if (!getSocketHasRcvMore(socket)) {
        return;
    }
    // What ZeroMQ held of the message: a frame's place in its queue, and the bytes of a frame
    // too long to be kept in that place.
    constexpr std::size_t placeInQueue = sizeof(zmq_msg_t);
    constexpr std::size_t keptInPlace = 33;
    std::size_t held = 0;
    zmq::message_t message;
    do {
        if (!retryOnEintr([&] { return socket.recv(message, zmq::recv_flags::dontwait); })) {
            break;
        }
        held += placeInQueue + (message.size() > keptInPlace ? message.size() : 0);
    } while (message.more());
    message.rebuild();
#ifdef __GLIBC__
    // A peer's message that never ends (millions of frames, empty ones among them) takes
    // memory that the allocator keeps once ZeroMQ has given it back, in the pages of the
    // threads that received it; handed back to the system here, it is not held for good.
    if (held >= TRIM_AFTER_DISCARDING) {
        malloc_trim(0);
    }
#endif
}

std::string getSocketIdentity(zmq::socket_t& socket) {
    return retryOnEintr([&] { return socket.get(zmq::sockopt::routing_id); });
}

std::string framePreview(const std::string& frame) {
    return framePreview(frame.data(), frame.size());
}

std::string framePreview(const void* data, std::size_t size) {
    constexpr std::size_t shown = 16;
    if (size <= shown) {
        return util::hexStr(data, size);
    }
    return util::hexStr(data, shown) + "...(" + std::to_string(size) + " bytes)";
}

std::string getSubscriberId(const std::string& topicIdFrame) {
    return util::hexStr(topicIdFrame);
}

void checkZpbUri(const std::string& text, bool strict, bool pubSub) {
    std::unique_ptr<network::uri> uri;
    try {
        uri = std::make_unique<network::uri>(text);
    } catch (const network::uri_syntax_error& e) {
        throw KivException(e.what());
    }
    const std::string expected = pubSub ? UriHelper::PUB_SUB_SCHEME : UriHelper::REQ_REP_SCHEME;
    if (uri->scheme() != expected) {
        throw KivException("Uri " + text + " is not a " + expected + " uri");
    }
    if (uri->host().empty() || uri->port().empty()) {
        throw KivException("Uri " + text + " lacks host or port");
    }
    checkZpbPort(text, std::string(uri->port()));
    if (uri->path().size() < 2 || uri->path()[0] != '/') {
        throw KivException("Uri " + text + " names no " + (pubSub ? "topic" : "service"));
    }
    if (strict && (uri->has_query() || uri->has_fragment())) {
        throw KivException("Uri " + text + " has a query or fragment");
    }
}

// ZeroMQ would bind or connect a port beyond 65535 by its low 16 bits, another endpoint than the
// URI names, and bind port 0 to any free port, which no peer can know.
void checkZpbPort(const std::string& uri, const std::string& port) {
    unsigned long value = 0;
    bool number = !port.empty();
    for (const char c : port) {
        if (c < '0' || c > '9') {
            number = false;
            break;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
            break;
        }
    }
    if (!number || value < 1 || value > 65535) {
        throw KivException("Uri " + uri + " names port " + port + ", not a port from 1 to 65535");
    }
}

std::string zpbEndpoint(const network::uri& uri) {
    const std::string authority = uri.authority();
    const std::string port(uri.port());
    std::size_t digits = 0;
    while (digits + 1 < port.size() && port[digits] == '0') {
        ++digits;
    }
    // The authority ends with the port as written; a URI without one keeps its authority.
    if (digits == 0 || authority.size() < port.size() ||
        authority.compare(authority.size() - port.size(), port.size(), port) != 0) {
        return "tcp://" + authority;
    }
    return "tcp://" + authority.substr(0, authority.size() - port.size()) + port.substr(digits);
}

const char* eventName(ZpbKivEvent event) {
    switch (event) {
    case POLLER_READABLE: return "POLLER_READABLE";
    case REGISTERED: return "REGISTERED";
    case UNREGISTERED: return "UNREGISTERED";
    case CONNECTED: return "CONNECTED";
    case DISCONNECTED: return "DISCONNECTED";
    case HEARTBEAT_REQUEST: return "HEARTBEAT_REQUEST";
    case NO_EVENT: return "NO_EVENT";
    }
    return "UNKNOWN";
}

} // namespace dov::kiv::zpb::detail

namespace dov::kiv::zpb {
namespace {
bool hasScheme(const std::string& uri, const char* scheme) {
    try {
        return network::uri(uri).scheme() == scheme;
    } catch (const network::uri_syntax_error&) {
        return false;
    }
}
} // namespace

bool UriHelper::isPubSubUri(const std::string& uri) {
    return hasScheme(uri, PUB_SUB_SCHEME);
}

bool UriHelper::isReqRepUri(const std::string& uri) {
    return hasScheme(uri, REQ_REP_SCHEME);
}

} // namespace dov::kiv::zpb

#include <dov/kiv/zpb/detail/Frames.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>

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
    putUint32(frame, static_cast<uint32_t>(ZPB_VERSION));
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

std::string getSubscriberId(const std::string& topicIdFrame) {
    return util::hexStr(topicIdFrame);
}

} // namespace dov::kiv::zpb::detail

#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace zmq {
class message_t;
class socket_t;
}

namespace dov::kiv::zpb::detail {

// One frame of a message to send: bytes that the socket copies, or a ZeroMQ message that it
// takes over (left empty once taken).
class OutFrame {
public:
    OutFrame(const std::string& bytes) noexcept : m_data(bytes.data()), m_size(bytes.size()) {}
    OutFrame(zmq::message_t& message) noexcept : m_message(&message) {}

    const void* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    zmq::message_t* message() const { return m_message; }

private:
    const void* m_data = nullptr;
    std::size_t m_size = 0;
    zmq::message_t* m_message = nullptr;
};

// What became of a message handed to a socket.
struct SendOutcome {
    enum Result {
        // Every frame taken: the message goes out whole.
        SENT,
        // The first frame was not taken (the socket cannot queue a message now, or failed):
        // nothing went out, and the socket is as it was.
        REFUSED,
        // A later frame failed: the connection its first frames were queued for went meanwhile,
        // and ZeroMQ dropped what it had taken of the message.
        LOST,
    };
    Result result = SENT;
    // The frame at which the message was refused or lost (0: the first).
    std::size_t frame = 0;
    // ZeroMQ's error number and text there; 0 for a frame that the socket could not take now.
    int error = 0;
    std::string text;

    bool sent() const { return result == SENT; }
};

// Sends one multipart message without waiting, by the rule ZeroMQ 4.3 gives for multipart
// sends. A socket takes or refuses a message at its first frame: the high-water marks count
// whole messages, so a message whose first frame is queued has room for the rest. A later frame
// fails only when the connection the message was queued for goes meanwhile; ZeroMQ then drops
// the frames it took and, when the failed frame was not the last, every further frame handed to
// it up to a final one, reporting them sent. So once the first frame is taken, every remaining
// frame is handed over whatever became of the one before: a sender that stopped at the failure
// would leave the socket dropping its next message. A signal interrupting a send repeats it.
SendOutcome sendMessage(zmq::socket_t& socket, std::initializer_list<OutFrame> frames);
// The same for parts[from..], each taken over by the socket.
SendOutcome sendMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& parts, std::size_t from = 0);

} // namespace dov::kiv::zpb::detail

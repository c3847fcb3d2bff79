/*
 * Sends a multipart message frame by frame without waiting and reports how far it got. The two
 * forms of sendMessage only supply the frames; sendFrames sets the flags, turns ZeroMQ's
 * exceptions into an outcome, and tells a message refused at its start from one broken off midway.
 */
#include <dov/kiv/zpb/detail/MessageSender.hpp>

#include <dov/kiv/zpb/detail/Interruptible.hpp>

#include <zmq.hpp>

namespace dov::kiv::zpb::detail {
namespace {

// Hands the frames, `frame(i, flags)` sending the i-th of `count`, by the rule above.
template <typename Frame>
SendOutcome sendFrames(std::size_t count, Frame&& frame) {
    SendOutcome outcome;
    for (std::size_t i = 0; i < count; ++i) {
        const auto flags = i + 1 < count ? zmq::send_flags::dontwait | zmq::send_flags::sndmore
                                         : zmq::send_flags::dontwait;
        bool taken = false;
        int error = 0;
        std::string text;
        try {
            taken = retryOnEintr([&] { return frame(i, flags); }).has_value();
        } catch (const zmq::error_t& e) {
            error = e.num();
            text = e.what();
        }
        // Only the first failure is recorded; a send that would block leaves error 0 and an empty
        // text. A refused first frame ends the attempt, while after a later one the loop goes on,
        // so that the last frame, sent without sndmore, can still end the message.
        if (!taken && outcome.sent()) {
            outcome.result = i == 0 ? SendOutcome::REFUSED : SendOutcome::LOST;
            outcome.frame = i;
            outcome.error = error;
            outcome.text = std::move(text);
            if (i == 0) {
                return outcome;
            }
        }
    }
    return outcome;
}

} // namespace

SendOutcome sendMessage(zmq::socket_t& socket, std::initializer_list<OutFrame> frames) {
    const OutFrame* first = frames.begin();
    return sendFrames(frames.size(), [&](std::size_t i, zmq::send_flags flags) {
        const OutFrame& frame = first[i];
        if (frame.message() != nullptr) {
            return socket.send(*frame.message(), flags);
        }
        return socket.send(zmq::const_buffer(frame.data(), frame.size()), flags);
    });
}

SendOutcome sendMessage(zmq::socket_t& socket, std::vector<zmq::message_t>& parts, std::size_t from) {
    // A `from` at or past the end gives zero frames and keeps the unsigned subtraction from
    // wrapping.
    const std::size_t count = parts.size() > from ? parts.size() - from : 0;
    return sendFrames(count, [&](std::size_t i, zmq::send_flags flags) { return socket.send(parts[from + i], flags); });
}

} // namespace dov::kiv::zpb::detail

#pragma once

// What the fuzz targets make of their input: a message as a list of frames, each written as a
// two-octet length (big-endian) followed by that many octets; a length past the end takes what
// is left. The frames of a seed read as themselves, and a mutation of a length or a byte
// changes one frame.

#include <zmq.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn_fuzz {

// At most this many frames: enough for a frame too many, and a bound on the work per input.
inline constexpr std::size_t MAX_FRAMES = 8;

inline std::vector<std::string> framesOf(const uint8_t* data, std::size_t size) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at < size && frames.size() < MAX_FRAMES) {
        std::size_t length = data[at];
        if (at + 1 < size) {
            length = (length << 8) | data[at + 1];
        }
        at += 2;
        const std::size_t left = at < size ? size - at : 0;
        const std::size_t taken = length < left ? length : left;
        frames.emplace_back(reinterpret_cast<const char*>(data) + (at < size ? at : size), taken);
        at += taken;
    }
    return frames;
}

// The input that framesOf reads back as `frames`: how the seeds are written.
inline std::string inputOf(const std::vector<std::string>& frames) {
    std::string input;
    for (const auto& frame : frames) {
        input.push_back(static_cast<char>((frame.size() >> 8) & 0xff));
        input.push_back(static_cast<char>(frame.size() & 0xff));
        input += frame;
    }
    return input;
}

inline std::size_t totalSize(const std::vector<std::string>& frames) {
    std::size_t total = 0;
    for (const auto& frame : frames) {
        total += frame.size();
    }
    return total;
}

// Makes a socket call again while a signal interrupts it (libFuzzer's own timer among them): ZeroMQ
// reports such a signal as EINTR whatever SA_RESTART says, and it is no fault of the code under
// test.
template <typename Call>
decltype(auto) uninterrupted(Call&& call) {
    while (true) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) {
                throw;
            }
        }
    }
}

// Sends the frames as one message, without waiting.
inline void sendMessage(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool last = i + 1 == frames.size();
        const auto flags = last ? zmq::send_flags::dontwait : zmq::send_flags::dontwait | zmq::send_flags::sndmore;
        uninterrupted([&] { return socket.send(zmq::buffer(frames[i]), flags); });
    }
}

// Takes every message waiting on the socket, each as its frames.
inline std::vector<std::vector<std::string>> drain(zmq::socket_t& socket) {
    std::vector<std::vector<std::string>> messages;
    zmq::message_t frame;
    std::vector<std::string> current;
    while (uninterrupted([&] { return socket.recv(frame, zmq::recv_flags::dontwait); })) {
        current.push_back(frame.to_string());
        if (!frame.more()) {
            messages.push_back(std::move(current));
            current.clear();
        }
    }
    return messages;
}

// A broken rule of the code under test: reported as the crash the fuzzer and the replay see.
[[noreturn]] void fail(const char* rule);

} // namespace vorn_fuzz

#pragma once

// A plain DEALER at a command service that writes a request's frames itself and reads the
// reply's, so that a test can send what no client of ours sends.

#include <zpb.pb.h>

#include <Patience.hpp>

#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zpb_commands {

class RawDealer {
public:
    explicit RawDealer(int port) : m_dealer(m_context, zmq::socket_type::dealer) {
        const auto patience = vorn_test::patient(std::chrono::milliseconds(5000));
        m_dealer.set(zmq::sockopt::rcvtimeo, static_cast<int>(patience.count()));
        m_dealer.set(zmq::sockopt::linger, 0);
        m_dealer.connect("tcp://127.0.0.1:" + std::to_string(port));
    }

    // The topic frame of `service` ("/VornCmds"), a header with `sequence` and, where given,
    // `typeHash`, then `payload`; without a payload the header is the last frame.
    void send(const std::string& service, int32_t sequence, std::optional<uint32_t> typeHash,
              const std::optional<std::string>& payload) {
        const std::string topicFrame = dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(service));
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_sequence(sequence);
        if (typeHash) {
            header.set_type_hash(*typeHash);
        }
        std::string headerBytes;
        header.SerializePartialToString(&headerBytes);
        m_dealer.send(zmq::buffer(topicFrame), zmq::send_flags::sndmore);
        if (payload) {
            m_dealer.send(zmq::buffer(headerBytes), zmq::send_flags::sndmore);
            m_dealer.send(zmq::buffer(*payload));
        } else {
            m_dealer.send(zmq::buffer(headerBytes));
        }
    }

    // The reply's frames; none when nothing came within five seconds (longer where the build
    // runs slower).
    std::vector<zmq::message_t> receive() {
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(m_dealer, std::back_inserter(frames))) {
            frames.clear();
        }
        return frames;
    }

private:
    zmq::context_t m_context;
    zmq::socket_t m_dealer;
};

} // namespace zpb_commands

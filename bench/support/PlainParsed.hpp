#pragma once

// What a user writes without the binding: on the publishing side a PUB that serialises the
// sample's protobuf message anew for each sample, behind the topic and header frames the
// binding's publisher sends; on the subscribing side a thread reading a SUB socket that parses
// each sample's payload frame into one message it keeps from sample to sample (or, for the
// least plain ZeroMQ can do, only counts the samples). The type hash of
// the sample comes from the binding's ZpbTypeHashes.hpp, included before this.

#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <zpb.pb.h>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <type_traits>

namespace bench {

template <typename Sample, typename Message>
class SerialisingPub {
public:
    SerialisingPub(zmq::context_t& context, const std::string& endpoint, const std::string& topic)
        : m_pub(context, zmq::socket_type::pub),
          m_topicFrame(dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(topic))) {
        m_pub.set(zmq::sockopt::linger, 0);
        m_pub.bind(endpoint);
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_type_hash(dov::kiv::zpb::detail::ps::ZpbTypeHash<Sample>::value);
        header.set_source_timestamp(1.0);
        header.SerializePartialToString(&m_header);
    }

    // What a SUB subscribes to.
    const std::string& topicFrame() const { return m_topicFrame; }

    // The sample each send serialises.
    Message& message() { return m_message; }

    void send() {
        zmq::message_t payload(m_message.ByteSizeLong());
        m_message.SerializeToArray(payload.data(), static_cast<int>(payload.size()));
        m_pub.send(zmq::buffer(m_topicFrame), zmq::send_flags::sndmore);
        m_pub.send(zmq::buffer(m_header), zmq::send_flags::sndmore);
        m_pub.send(payload, zmq::send_flags::none);
        // The PUB learns how far its subscribers have read from commands, taken in here.
        if (++m_sent % 128 == 0) {
            (void)m_pub.get(zmq::sockopt::events);
        }
    }

private:
    zmq::socket_t m_pub;
    const std::string m_topicFrame;
    std::string m_header;
    Message m_message;
    long m_sent = 0;
};

// Reads `socket` until `stop`; a sample of the three frames adds one to `received`. With a
// `Message` type (not void) only one whose payload parses into it counts.
template <typename Message>
void receiveSamples(zmq::socket_t& socket, const std::atomic<bool>& stop, std::atomic<long>& received) {
    [[maybe_unused]] std::conditional_t<std::is_void_v<Message>, char, Message> kept{};
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    while (!stop.load()) {
        if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) {
            continue;
        }
        zmq::message_t part;
        int frames = 0;
        do {
            (void)socket.recv(part);
            ++frames;
        } while (part.more());
        if (frames != 3) {
            continue;
        }
        if constexpr (!std::is_void_v<Message>) {
            if (!kept.ParseFromArray(part.data(), static_cast<int>(part.size()))) {
                continue;
            }
        }
        received.fetch_add(1, std::memory_order_release);
    }
}

} // namespace bench

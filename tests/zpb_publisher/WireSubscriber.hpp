#pragma once

#include <dov/kiv/ps/InstancePublisher.hpp>

#include <zmq.hpp>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

namespace zpbpublishertest {

// Publishes until a plain ZeroMQ SUB socket, subscribed to the topic frame at the publisher's
// endpoint, has received one message, and returns that message's frames (none when nothing
// came within ten seconds). A subscription takes a moment to reach the publishing side, so
// the first samples may go unseen.
template <typename T>
std::vector<std::string> publishUntilReceived(dov::kiv::ps::InstancePublisher<T>& publisher,
                                              const typename std::common_type<T>::type& sample,
                                              double timestamp, const std::string& endpoint,
                                              const std::string& topicFrame) {
    zmq::context_t context;
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::subscribe, topicFrame);
    subscriber.connect(endpoint);
    std::vector<std::string> frames;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames.empty() && std::chrono::steady_clock::now() < giveUp) {
        publisher.publish(timestamp, sample, std::chrono::milliseconds(1000));
        zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) {
            continue;
        }
        zmq::message_t frame;
        do {
            (void)subscriber.recv(frame);
            frames.push_back(frame.to_string());
        } while (frame.more());
    }
    return frames;
}

} // namespace zpbpublishertest

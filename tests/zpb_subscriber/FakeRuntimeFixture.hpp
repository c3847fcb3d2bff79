#pragma once

#include <LogRecords.hpp>

#include <vornif/zpb/StartGuidingArgsImpl.hpp>
#include <vornif/zpb/ZpbTypeHashes.hpp>

#include <kiv/zpb/detail/ps/ZpbMrvSubscriber.hpp>
#include <kiv/zpb/detail/ps/ZpbSubscriber.hpp>

#include <dov/kiv/testing/FakeZpbKiv.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Subscribers of StartGuidingArgs over the fake runtime: the test writes frames into the test
// end of the subscription socket and delivers the readable events itself, as the runtime's
// poller would, until the socket has no input left.
namespace zpbsubscribertest {

using Type = vornif::StartGuidingArgs;
using Impl = vornif::zpb::StartGuidingArgsImpl;
using Queued = dov::kiv::zpb::detail::ps::ZpbSubscriber<Type, Impl>;
using Mrv = dov::kiv::zpb::detail::ps::ZpbMrvSubscriber<Type, Impl>;
using Frames = std::vector<std::string>;

constexpr const char* TOPIC = "/guiding/start";
constexpr const char* URI = "zpb.ps://127.0.0.1:47001/guiding/start";
// The wire identities of the two types, as every publisher writes them.
constexpr uint32_t START_GUIDING_HASH = 0x99bc84e1u;
constexpr uint32_t BLOCK_ARGS_HASH = 0xe580d83bu;

inline std::string topicFrame() {
    return dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash(TOPIC));
}

inline std::string headerFrame(uint32_t typeHash, double sourceTimestamp = 0.0) {
    dov::kiv::zpb::rr::ZpbHeader header;
    header.set_type_hash(typeHash);
    header.set_source_timestamp(sourceTimestamp);
    std::string bytes;
    header.SerializePartialToString(&bytes);
    return bytes;
}

inline std::string payload(vorntypes::Camera camera, bool force) {
    Impl entity;
    entity.setCamera(camera);
    entity.setForce(force);
    std::string bytes;
    entity.protobufMessage().SerializePartialToString(&bytes);
    return bytes;
}

inline double nowSeconds() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

inline Frames validMessage(vorntypes::Camera camera = vorntypes::IMG_GP2, bool force = true) {
    return {topicFrame(), headerFrame(START_GUIDING_HASH, nowSeconds()), payload(camera, force)};
}

inline void send(zmq::socket_t& peer, const Frames& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        ASSERT_TRUE(peer.send(zmq::buffer(frames[i]), flags));
    }
}

inline bool hasInput(zmq::socket_t& socket, std::chrono::milliseconds wait) {
    zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    return zmq::poll(&item, 1, wait) > 0;
}

// The runtime's side of receiving: a readable event per waiting message, bounded so that a
// subscriber that leaves input unread fails the test instead of hanging it.
inline int pump(dov::kiv::testing::FakeZpbKiv& runtime, const dov::kiv::testing::FakeZpbKiv::Registration& registration) {
    int events = 0;
    auto wait = std::chrono::milliseconds(200);
    while (events < 50 && hasInput(*registration.socket, wait)) {
        runtime.fire(registration, dov::kiv::zpb::detail::POLLER_READABLE);
        ++events;
        wait = std::chrono::milliseconds(20);
    }
    return events;
}

} // namespace zpbsubscribertest

#pragma once

// The receive path of a zpb subscriber of BlockArgs on the fake runtime: the input's frames as
// one published message, then what the subscriber took of it.
//
// Rule: a message yields a sample only when it is the three frames of a sample, its first the
// subscriber's topic identity, and the frames together are within zpb.maxMessageSize. Before
// each input the harness delivers a sample of its own, the marker, so that what the input
// yields shows in either kind: as a sample read, or as a latest value other than the marker.

#include "FuzzInput.hpp"

#include <vornif/BlockArgs.hpp>
#include <vornif/zpb/ZpbTypeHashes.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/testing/FakeZpbKiv.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <log4cplus/logger.h>

#include <memory>

namespace vorn_fuzz {

inline constexpr std::size_t SUBSCRIBER_BOUND = 4096;
inline constexpr const char* SUBSCRIBER_URI = "zpb.ps://127.0.0.1:1/fuzz/block";
inline constexpr const char* MARKER = "marker";

// Kind: create(kiv, properties) makes the subscriber through its entry point; taken(subscriber)
// counts the samples other than the marker that it took since the last call.
template <typename Kind>
int fuzzSubscriber(const uint8_t* data, std::size_t size) {
    struct Harness {
        Harness() {
            log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
            subscriber = Kind::create(kiv, {{"zpb.maxMessageSize", std::to_string(SUBSCRIBER_BOUND)}});
            registration = kiv->lastRegistration();
        }
        std::shared_ptr<dov::kiv::testing::FakeZpbKiv> kiv = std::make_shared<dov::kiv::testing::FakeZpbKiv>();
        typename Kind::Subscriber subscriber;
        dov::kiv::testing::FakeZpbKiv::Registration registration;
    };
    static const auto harness = std::make_unique<Harness>();
    static const std::string topicIdFrame =
        dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash("/fuzz/block"));

    static const std::vector<std::string> marker = [] {
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_type_hash(dov::kiv::zpb::detail::ps::ZpbTypeHash<vornif::BlockArgs>::value);
        header.set_source_timestamp(0);
        generated::zpb::vornif::BlockArgs block;
        block.set_blockname(MARKER);
        return std::vector<std::string>{topicIdFrame, header.SerializePartialAsString(), block.SerializePartialAsString()};
    }();
    sendMessage(*harness->registration.peer, marker);
    harness->kiv->fire(harness->registration, dov::kiv::zpb::detail::POLLER_READABLE);
    Kind::taken(*harness->subscriber);

    auto frames = framesOf(data, size);
    if (frames.empty()) {
        frames.emplace_back();
    }
    sendMessage(*harness->registration.peer, frames);
    harness->kiv->fire(harness->registration, dov::kiv::zpb::detail::POLLER_READABLE);
    if (!drain(*harness->registration.socket).empty()) {
        fail("the subscriber left frames of a message unread");
    }
    const std::size_t taken = Kind::taken(*harness->subscriber);
    const bool sample = frames.size() == 3 && frames[0] == topicIdFrame && totalSize(frames) <= SUBSCRIBER_BOUND;
    if (taken > (sample ? 1u : 0u)) {
        fail("a message of other frames, of another topic or over the bound gave a sample");
    }
    return 0;
}

} // namespace vorn_fuzz

#pragma once

#include <zmq.hpp>

#include <vector>

namespace dov::kiv::zpb::detail::ps {

// How a subscriber kind names itself in its log and exception texts.
struct ZpbSubscriberTexts {
    // The class name in most texts ("Register <kind>: ", "<kind> already closed: ").
    const char* kind;
    // How the reader's texts name the subscription socket.
    const char* socketName;
    // The record written before the unregistration, followed by the subscriber id.
    const char* unregistering;
};

// A message of the subscriber's topic and type as taken off the socket, not yet decoded: its
// payload and its source time.
struct ZpbArrival {
    zmq::message_t payload;
    double sourceTimestamp;
};

// The typed half of a batch: decodes each arrival (refusing what does not decode) and hands the
// samples to the subscriber kind; `subscriber` is the untyped half that received them.
using ZpbDeliver = void (*)(void* subscriber, std::vector<ZpbArrival>& arrivals);

} // namespace dov::kiv::zpb::detail::ps

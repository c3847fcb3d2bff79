#pragma once

#include "Sockets.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace dov::kiv::zpb::detail::runtime {

// A request handed to the poller thread for sending.
struct OutgoingRequest {
    std::string topicFrame;
    std::string header;
    zmq::message_t payload;
};

// The network socket of a client, shared by the poller thread, which reads the replies and
// forwards what comes through the hub, and the callers, which send their requests on it
// directly or hand them to the poller (the locks: Core.hpp).
struct ClientLink {
    std::recursive_mutex mutex;
    SocketPtr network;
    int descriptor = -1;
    // Written under the mutex.
    std::atomic<bool> closed{false};
    // Set by a caller whose send took in a reply: the descriptor will not tell the poller.
    std::atomic<bool> recheck{false};
    // Set by the poller while a connection the socket had is lost: a send it refuses then is
    // refused for that, not for a full queue.
    std::atomic<bool> lost{false};
    // Set by the poller from a lost connection until ZeroMQ is seen retrying it or the runtime
    // connects the endpoint anew. An endpoint that ZeroMQ gives up keeps its queue for a few
    // turns of the I/O thread before it is torn down, and a request sent then goes with it,
    // unanswered: requests are refused meanwhile, as while reconnecting.
    std::atomic<bool> retryUnseen{false};
    // Requests handed over, in the order given; `outgoing` tells the poller that some wait.
    std::mutex outboxMutex;
    std::deque<OutgoingRequest> outbox;
    std::atomic<bool> outgoing{false};
    // Whether the link waits among the poller's noted links (PollThread::noteLink).
    std::atomic<bool> noted{false};
};
using ClientLinkPtr = std::shared_ptr<ClientLink>;

// Sends the requests handed over, in their order, before the replies are read; what the
// socket cannot take now waits for its next look. True when something was sent.
bool sendHandedOver(ClientLink& link);

} // namespace dov::kiv::zpb::detail::runtime

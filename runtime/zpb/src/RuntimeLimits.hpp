#pragma once

#include <chrono>
#include <cstddef>

namespace dov::kiv::zpb::detail::runtime {

// The runtime's bounds on work per turn and on its waits. The bounds on what a peer may send
// are the properties' (MessageLimits.hpp).

constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{1000};

// Deliveries of POLLER_READABLE to one socket per poll round, so that a handler that leaves
// its input unread cannot stall the others.
constexpr int MAX_DELIVERIES = 64;

// Messages the hub forwards per poll round.
constexpr int MAX_FORWARDS = 1024;

// Requests handed over and not yet sent, per client at most; more are refused like a full socket.
constexpr std::size_t OUTBOX_LIMIT = 1000;

// Messages sent on a PUB socket between two looks at its news. A PUB learns how far its
// subscribers have read only from commands, which its sends take in at most once a
// millisecond; at a high rate it would count messages long read as still queued, take its
// subscribers' queues for full and drop. Asking for its events takes the commands in.
constexpr int PUB_REFRESH = 128;

// How long the release of a bound endpoint is waited for: ZeroMQ closes the listening socket
// on its I/O thread at once, unless that thread is held up.
constexpr std::chrono::milliseconds RELEASE_WAIT{1000};

// How long a caller waits for the runtime's thread to register or unregister a publisher or a
// server, the wait of the entities for their registration events.
constexpr std::chrono::milliseconds COMMAND_WAIT{5000};

// The descriptors an entity takes when it is made (SocketBudget.hpp). A subscriber's or
// client's socket and its monitor's take one each, and its connection one at either end: the
// far end is counted too, for the publisher or server may be of this process. A client's DEALER
// to the hub, made first, and a publisher's take one; a publisher's or server's endpoint, its
// socket and the listening one, and the watch of its accepts a monitor and its reader
// (AcceptShedding.hpp).
constexpr int CONNECTION_DESCRIPTORS = 2;
constexpr int SUBSCRIBER_DESCRIPTORS = 2 + CONNECTION_DESCRIPTORS;
constexpr int CLIENT_DESCRIPTORS = 2 + CONNECTION_DESCRIPTORS;
constexpr int DEALER_DESCRIPTORS = 1;
constexpr int ENDPOINT_DESCRIPTORS = 4;

// The descriptors left free whenever an entity is made, besides those of the connections that
// ZeroMQ has yet to open: for the connections that the process's publishers and servers accept,
// and for the application's own files.
constexpr int DESCRIPTOR_RESERVE = 16;

// The I/O threads of the runtime's ZeroMQ context, which carry every connection of the process's
// zpb entities: one for each PROCESSORS_PER_IO_THREAD processors the process may run on, at
// least one and at most MAX_IO_THREADS. One thread carries some twenty thousand small commands a
// second, both ends of each in the process, before it is the process's bottleneck; ZeroMQ's own
// guidance is a thread for each gigabyte a second. A thread that carries nothing sleeps.
constexpr int PROCESSORS_PER_IO_THREAD = 4;
constexpr int MAX_IO_THREADS = 4;

// How long after a lost connection ZeroMQ must have been seen retrying it. Its retry is set up
// at once, within the same turn of its I/O thread (the one I/O thread that the connection is kept
// on, Core::keepOnOneIoThread); one that has not come by then never will.
constexpr std::chrono::milliseconds ABANDON_GRACE{100};

} // namespace dov::kiv::zpb::detail::runtime

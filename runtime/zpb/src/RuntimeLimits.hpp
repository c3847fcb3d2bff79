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

// The connections that the system queues at a listening socket of the runtime until ZeroMQ takes
// them in: the most that it queues unless told otherwise (net.core.somaxconn), where ZeroMQ asks
// for 100. Subscribers and clients made back to back, of this process or of another, overflowed
// ZeroMQ's queue while its I/O thread took them in; the system then dropped their packets, and
// they connected seconds later, some of them after a minute.
constexpr int LISTEN_BACKLOG = 4096;

// The descriptors of the sockets that an entity makes (SocketBudget.hpp), besides those of the
// connection it opens, which the budget counts by where it leads. A subscriber's or client's
// socket and its monitor take one each; a client's DEALER to the hub, made first, and a
// publisher's take one; a publisher's or server's endpoint its socket, the listening one and
// that one's monitor (Listeners.hpp).
constexpr int CONNECTING_DESCRIPTORS = 2;
constexpr int DEALER_DESCRIPTORS = 1;
constexpr int LISTENING_DESCRIPTORS = 3;

// The descriptors left free whenever an entity is made, besides those that the runtime's
// entities are still to take: for the connections that other processes open to the process's
// publishers and servers, and for the application's own files.
constexpr int DESCRIPTOR_RESERVE = 16;

// How long a listening socket of a process at its limit takes no connection once one could not
// be taken in (Listeners.hpp), at the least, and then a while at a time until the process has a
// descriptor free: those that come meanwhile are turned away before they are queued, and their
// peers try again later. The listening sockets of one thread that closed within the same while
// open again together.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{1000};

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

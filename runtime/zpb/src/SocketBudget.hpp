#pragma once

#include <zmq.hpp>

#include <string>

namespace dov::kiv::zpb::detail::runtime {

// What bounds the zpb entities of a process: its descriptors. Every ZeroMQ socket takes one
// (its mailbox) and every TCP connection one at each end, and the process has as many as its
// limit (RLIMIT_NOFILE) allows. ZeroMQ's own bound on a context's sockets (1023 unless told
// otherwise) would run out long before them: the runtime's context is made for the hard limit,
// the most that the process may raise its soft limit to, also once the runtime runs. The soft
// limit is the application's to raise: it is inherited by the programs it starts, and whatever
// in the process still uses select() cannot take a descriptor above 1023.
//
// An entity is made only while the descriptors it takes are free and DESCRIPTOR_RESERVE more
// besides (RuntimeLimits.hpp): once its sockets are made, ZeroMQ opens its connection on its
// I/O thread, and a connection without a descriptor would be tried again and again while the
// entity seemed to work; the far end of a connection to a publisher or server of the same
// process needs one too. The caller adds those of the connections still to be opened. Any
// thread.
class SocketBudget {
public:
    // A context whose sockets the descriptors, not ZeroMQ's count, bound.
    static zmq::context_t sizedContext();

    // The budget of the sockets of `context`.
    explicit SocketBudget(zmq::context_t& context);

    // Why `descriptors` more, and the reserve, cannot be taken now ("Too many open files: ..."
    // with the limit); empty when they can.
    std::string spent(int descriptors) const;

    // The cause of a failure to make a ZeroMQ socket: with EMFILE, whether the descriptors or
    // the context's sockets ran out, and their limit; otherwise ZeroMQ's text.
    std::string cause(const zmq::error_t& error) const;

private:
    // Whether `descriptors` descriptors can be opened now; errno tells why not.
    static bool available(int descriptors);
    static std::string descriptorsSpent(int code);

    const int m_sockets;
};

} // namespace dov::kiv::zpb::detail::runtime

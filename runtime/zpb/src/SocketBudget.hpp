#pragma once

#include <zmq.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace dov::kiv::zpb::detail::runtime {

// What bounds the zpb entities of a process: its descriptors. Every ZeroMQ socket takes one
// (its mailbox) and every TCP connection one at each end, and the process has as many as its
// limit (RLIMIT_NOFILE) allows. ZeroMQ's own bound on a context's sockets (1023 unless told
// otherwise) would run out long before them: the runtime's context is made for the hard limit,
// the most that the process may raise its soft limit to, also once the runtime runs. The soft
// limit is the application's to raise: it is inherited by the programs it starts, and whatever
// in the process still uses select() cannot take a descriptor above 1023.
//
// The budget counts a descriptor from the moment something may take it until it is given back.
// What is open the system counts; what the runtime's entities are still to take the budget
// counts itself: the sockets of an entity being made, from the check until they are made, and
// each connection's descriptors until ZeroMQ has opened them on its I/O threads, the
// connecting end until ZeroMQ has opened it (again after a loss, for it will), and the far end
// when a publisher or server of this process is there, until that end has answered (the
// handshake). An entity is made only while its descriptors and all those counted fit under the
// limit with DESCRIPTOR_RESERVE (RuntimeLimits.hpp) to spare, for the connections that other
// processes open to the process's publishers and servers and for the application's own files;
// otherwise it is refused at once. So an entity that is made has every descriptor it will take,
// whatever the order in which ZeroMQ's threads come to open them. Any thread.
class SocketBudget {
public:
    // A context whose sockets the descriptors, not ZeroMQ's count, bound.
    static zmq::context_t sizedContext();

    // The budget of the sockets of `context`.
    explicit SocketBudget(zmq::context_t& context);
    SocketBudget(const SocketBudget&) = delete;
    SocketBudget& operator=(const SocketBudget&) = delete;

    // The descriptors of an entity being made, counted while the claim lives: its sockets
    // until they are made, its connection until it is kept (keep) or the claim goes.
    class Claim {
    public:
        Claim() = default;
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        ~Claim();

        // Why the descriptors cannot be had ("Too many open files: ..." with the limit);
        // empty when they are counted.
        const std::string& refusal() const { return m_refusal; }

    private:
        friend class SocketBudget;
        SocketBudget* m_budget = nullptr;
        int m_descriptors = 0;
        std::string m_endpoint;
        bool m_connecting = false;
        bool m_far = false;
        std::string m_refusal;
    };

    // Claims the descriptors of `sockets` ZeroMQ sockets about to be made, and, when `endpoint`
    // is not empty, those of the connection that one of them opens to it.
    Claim claim(int sockets, const std::string& endpoint = {});
    // Claims the descriptors of `sockets` ZeroMQ sockets about to be made, one of them to listen
    // at `endpoint`, and the far ends of the process's connections waiting for it there.
    Claim claimListening(int sockets, const std::string& endpoint);

    // The connection of `claim` counted from now on by what its socket's monitor tells of it
    // (connectionEvent), until it is forgotten; the name under which it is counted.
    std::uint64_t keep(Claim& claim);
    // A ZeroMQ monitor event of the connection.
    void connectionEvent(std::uint64_t connection, uint16_t event);
    void forget(std::uint64_t connection);

    // A socket of the process bound at `endpoint` (as the publisher or server asked for it),
    // and once it is given back: the far ends of the connections that reach it are the
    // process's own.
    void listening(const std::string& endpoint);
    void released(const std::string& endpoint);

    // Whether the process may open a descriptor now, as far as the system tells (true where it
    // does not count them).
    static bool anyFree();

    // The cause of a failure to make a ZeroMQ socket: with EMFILE, whether the descriptors or
    // the context's sockets ran out, and their limit; otherwise ZeroMQ's text.
    std::string cause(const zmq::error_t& error) const;

private:
    struct Connection {
        std::string endpoint;
        std::string port;
        // Whether ZeroMQ holds the connecting end's descriptor now.
        bool near = false;
        // Whether the far end has answered: its descriptor, where it is the process's, is open.
        bool answered = false;
        // Whether the far end is a listening socket of this process.
        bool far = false;
    };

    static int uncounted(const Connection& connection) {
        return (connection.near ? 0 : 1) + (connection.far && !connection.answered ? 1 : 0);
    }
    // Whether a listening socket of the process is what `endpoint` reaches. Caller holds m_mutex.
    bool ownEndpoint(const std::string& endpoint, const std::string& port) const;
    // The connections to `port` counted anew after a listening socket there came or went.
    // Caller holds m_mutex.
    void recount(const std::string& port);
    // The claim of `descriptors`, refused where they and those counted do not fit. Caller
    // holds m_mutex.
    void take(Claim& claim, int descriptors);
    void release(Claim& claim);

    const int m_sockets;
    std::mutex m_mutex;
    // Descriptors that claims hold, and that kept connections are still to take.
    int m_claimed = 0;
    int m_uncounted = 0;
    std::uint64_t m_next = 0;
    std::unordered_map<std::uint64_t, Connection> m_connections;
    std::unordered_multimap<std::string, std::uint64_t> m_byPort;
    // The process's listening sockets by their port, each under the endpoint it was bound at.
    std::unordered_multimap<std::string, std::string> m_listening;
};

} // namespace dov::kiv::zpb::detail::runtime

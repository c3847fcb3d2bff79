#pragma once

#include <zmq.hpp>

#include <cerrno>

namespace dov::kiv::zpb::detail {

// Runs a ZeroMQ call again for as long as a signal interrupts it. Applications install signal
// handlers (timers, child processes, profilers), and ZeroMQ reports a signal that arrives
// during a call as EINTR whatever SA_RESTART says; an interrupted call has sent, received or
// changed nothing, so repeating it is safe. Every other error reaches the caller.
template <typename Call>
decltype(auto) retryOnEintr(Call&& call) {
    while (true) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) {
                throw;
            }
        }
    }
}

} // namespace dov::kiv::zpb::detail

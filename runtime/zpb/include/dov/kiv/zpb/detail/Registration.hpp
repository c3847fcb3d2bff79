#pragma once

#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zmq {
class socket_t;
}

namespace dov::kiv::zpb::detail {

class EventsHandler;

// An entity's registration with the runtime, one lifecycle for every zpb entity (publisher,
// subscriber, command client, server): the runtime's register call and the wait for its
// REGISTERED, the unregister call and the wait for its UNREGISTERED, each within ANSWER_WAIT on
// the steady clock (less once the process is ending, see util::ProcessEnd), counted from before
// the runtime's call, which itself may wait for the runtime's thread, so that the two together
// stay within the bound. The runtime delivers its answers on its own thread through the entity's
// events(), which hands them on here with the socket that came with them.
class Registration {
public:
    static constexpr std::chrono::milliseconds ANSWER_WAIT{5000};

    // Which answer ends the wait for a registration.
    enum class Answer {
        // REGISTERED alone; anything else only wakes the wait.
        REGISTERED,
        // The first answer, whatever it is: a runtime that cannot serve says so at once.
        FIRST,
    };

    // The runtime's register call, given the entity's handler; throws the runtime's refusal.
    using Enrol = std::function<void(std::weak_ptr<EventsHandler>&)>;
    // The runtime's unregister call, given the handler to answer and the bound of its own wait
    // for the runtime's thread.
    using Withdraw = std::function<void(std::weak_ptr<EventsHandler>&, const util::Deadline&)>;

    // From the entity's events(), on the runtime's thread.
    void registered(const std::shared_ptr<zmq::socket_t>& socket);
    void unregistered();

    // Registers through `call` and returns once REGISTERED came. Without it, logs `refusal` at
    // ERROR on `logger` and throws it as a KivException; the runtime's own refusal passes as it is.
    void enrol(std::weak_ptr<EventsHandler> handler, const Enrol& call, const log4cplus::Logger& logger,
               const std::string& refusal, Answer answer = Answer::REGISTERED);

    // Withdraws the registration through `call`. With a live handler, waits for UNREGISTERED and
    // goes on whether it came or not. An empty one (an entity going away, which the runtime can no
    // longer reach, or one on the runtime's own thread, where the answer would come only after)
    // waits for nothing; the runtime's thread is then given as long as an answer to the
    // registration could still come: the full bound once REGISTERED came, the rest of the
    // registration's wait while it is unanswered, nothing before the runtime took it in hand or
    // where it refused it.
    void withdraw(std::weak_ptr<EventsHandler> handler, const Withdraw& call);

    // Whether `event` is the last answer delivered, waiting until `deadline` for it. An answer
    // stored before the call counts; another one arriving meanwhile does not end the wait.
    bool waitUntil(ZpbKivEvent event, const util::Deadline& deadline);

    // The socket the registration came with; empty before it and once it is withdrawn.
    std::shared_ptr<zmq::socket_t> socket() const;

private:
    void store(const std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event);
    // The first answer delivered until `deadline`; NO_EVENT when none came.
    ZpbKivEvent firstAnswer(const util::Deadline& deadline);

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    ZpbKivEvent m_lastEvent = NO_EVENT;
    std::shared_ptr<zmq::socket_t> m_socket;
    // Until when the runtime may still answer the registration (see withdraw); under m_mutex.
    util::Deadline m_answerBy = util::Deadline::after(std::chrono::milliseconds(0));
    bool m_enrolled = false;
};

} // namespace dov::kiv::zpb::detail

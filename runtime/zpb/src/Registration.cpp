#include <dov/kiv/zpb/detail/Registration.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/zpb/detail/EventsHandler.hpp>

#include <log4cplus/loggingmacros.h>

#include <utility>

namespace dov::kiv::zpb::detail {

void Registration::registered(const std::shared_ptr<zmq::socket_t>& socket) { store(socket, REGISTERED); }

void Registration::unregistered() { store(nullptr, UNREGISTERED); }

void Registration::enrol(std::weak_ptr<EventsHandler> handler, const Enrol& call, const log4cplus::Logger& logger,
                         const std::string& refusal, Answer answer) {
    const auto deadline = util::ProcessEnd::waitUntil(ANSWER_WAIT);
    call(handler);
    {
        // The runtime took the registration in hand: its answer may come until the deadline.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answerBy = deadline;
    }
    const bool answered =
        answer == Answer::FIRST ? firstAnswer(deadline) == REGISTERED : waitUntil(REGISTERED, deadline);
    if (!answered) {
        LOG4CPLUS_ERROR(logger, refusal);
        throw KivException(refusal);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enrolled = true;
}

void Registration::withdraw(std::weak_ptr<EventsHandler> handler, const Withdraw& call) {
    const auto deadline = util::ProcessEnd::waitUntil(ANSWER_WAIT);
    if (!handler.expired()) {
        call(handler, deadline);
        waitUntil(UNREGISTERED, deadline);
        return;
    }
    util::Deadline until = deadline;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_enrolled) {
            until = m_answerBy.earliest(deadline);
        }
    }
    call(handler, until);
}

bool Registration::waitUntil(ZpbKivEvent event, const util::Deadline& deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return deadline.waitOn(m_condition, lock, [this, event] { return m_lastEvent == event; });
}

ZpbKivEvent Registration::firstAnswer(const util::Deadline& deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    deadline.waitOn(m_condition, lock, [this] { return m_lastEvent != NO_EVENT; });
    return m_lastEvent;
}

std::shared_ptr<zmq::socket_t> Registration::socket() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_socket;
}

void Registration::store(const std::shared_ptr<zmq::socket_t>& socket, ZpbKivEvent event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_socket = socket;
        m_lastEvent = event;
    }
    m_condition.notify_all();
}

} // namespace dov::kiv::zpb::detail

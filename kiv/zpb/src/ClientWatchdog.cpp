// The time-outs of a zpb command client's calls: the call time-out read from the QoS list and
// properties, the sweep that fails the calls that waited longer, run by the client's own
// watchdog and on each heartbeat of the runtime, and the heartbeat sent back.
#include "ClientTransport.hpp"

#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/zpb/detail/MessageSender.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>

namespace dov::kiv::zpb::detail::rr {

namespace {

constexpr int SWEEP_PERIOD_MS = 1000;
// How long a watchdog told to stop is waited for at most once the end's own bound has passed.
constexpr std::chrono::milliseconds WATCHDOG_STOPS_WITHIN{1000};

} // namespace

long ClientTransport::callTimeout(long replyTime, const Kiv::Properties& properties) {
    const long seconds = util::getLongProperty(properties, "zpb.rr.callTimeoutSec", 0);
    const long property = seconds <= 0                                  ? 0
                          : seconds > util::UNBOUNDED_WAIT.count() / 1000 ? util::NO_REPLY_TIME
                                                                          : seconds * 1000;
    const long timeout = replyTime == util::NO_REPLY_TIME && property > 0 ? property : replyTime;
    if (util::isUnboundedWait(util::replyTimeBound(timeout))) {
        return util::NO_REPLY_TIME;
    }
    return timeout < 0 ? 0 : timeout;
}

void ClientTransport::checkForPendingRequestsTimeout() { m_calls.sweep(callBound()); }

std::chrono::milliseconds ClientTransport::callBound() const {
    return util::replyTimeBound(m_callTimeout);
}

void ClientTransport::sendHeartbeat() {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    const SendOutcome sent = sendMessage(*m_sendSocket, {m_topicIdFrame, m_heartbeatHeader});
    if (sent.sent()) {
        LOG4CPLUS_TRACE(m_logger, "ClientAsync sent heartbeat back to KIV");
    } else if (sent.error != 0) {
        LOG4CPLUS_ERROR(m_logger, "AsyncClient heart beat: sending heartbeat (topicIdFrame, zpbHeaderFrameMsg) "
                                  "failed: code:"
                                      << sent.error << " msg:" << sent.text);
    }
}

void ClientTransport::watch() {
    m_watchdogThread.store(std::this_thread::get_id());
    while (m_state.load() == STATE_INITIALIZED) {
        checkForPendingRequestsTimeout();
        m_watchdogSleeps.sleep(std::chrono::milliseconds(SWEEP_PERIOD_MS));
    }
}

void ClientTransport::joinWatchdogBy(std::chrono::steady_clock::time_point deadline) noexcept {
    if (!m_watchdog.valid() || m_watchdogThread.load() == std::this_thread::get_id()) {
        return;
    }
    // Told to stop, the watchdog runs no code of the application and ends at once: a release
    // that comes after the end's own deadline still gives it a moment.
    const auto until = std::max(deadline, std::chrono::steady_clock::now() + WATCHDOG_STOPS_WITHIN);
    // A future of std::async joins its thread in get(), which waits no more once it is ready.
    if (m_watchdog.wait_until(until) == std::future_status::ready) {
        try {
            m_watchdog.get();
        } catch (...) {
        }
    }
}

} // namespace dov::kiv::zpb::detail::rr

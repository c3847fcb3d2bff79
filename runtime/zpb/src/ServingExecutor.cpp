#include <dov/kiv/zpb/detail/rr/ServingExecutor.hpp>

#include <log4cplus/loggingmacros.h>

#include <exception>

namespace dov::kiv::zpb::detail::rr {
namespace {
// Never destroyed: the serving thread runs on while the exit handlers run.
log4cplus::Logger& poolLogger() {
    static auto* const logger = new log4cplus::Logger(log4cplus::Logger::getInstance("qem.kiv.zpb.server"));
    return *logger;
}
} // namespace

ServingExecutor::ServingExecutor(std::function<void()> notifier) : m_notifier(std::move(notifier)) {}

void ServingExecutor::setOwnerThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_owner = std::this_thread::get_id();
}

void ServingExecutor::setNotifier(std::function<void()> notifier) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notifier = std::move(notifier);
}

void ServingExecutor::close() {
    std::deque<work> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        dropped.swap(m_queue);
    }
}

bool ServingExecutor::closed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

void ServingExecutor::submit(work&& closure) {
    std::function<void()> notifier;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            LOG4CPLUS_WARN(poolLogger(), "Reply task dropped: the server's pool is closed");
            return;
        }
        if (m_owner != std::this_thread::get_id()) {
            m_queue.push_back(std::move(closure));
            notifier = m_notifier;
            queued = true;
        }
    }
    if (!queued) {
        run(closure);
    } else if (notifier) {
        notifier();
    }
}

bool ServingExecutor::try_executing_one() {
    work closure;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) {
            return false;
        }
        closure = std::move(m_queue.front());
        m_queue.pop_front();
    }
    run(closure);
    return true;
}

void ServingExecutor::run(work& closure) {
    try {
        closure();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(poolLogger(), "Reply task failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(poolLogger(), "Reply task failed with an unknown exception");
    }
}

} // namespace dov::kiv::zpb::detail::rr

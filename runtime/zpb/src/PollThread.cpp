#include "PollThread.hpp"

#include "RuntimeLogger.hpp"

#include <dov/kiv/KivException.hpp>

#include <log4cplus/loggingmacros.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dov::kiv::zpb::detail::runtime {

PollThread::PollThread() : m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (m_wakeFd < 0) {
        throw KivException("Cannot create the zpb runtime's wake-up descriptor");
    }
}

PollThread::~PollThread() {
    ::close(m_wakeFd);
}

void PollThread::post(std::function<void()> task) {
    if (onThread()) {
        guarded(task, "Runtime task");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_commandsMutex);
        m_commands.push_back(std::move(task));
        m_posted.store(true);
    }
    wake();
}

bool PollThread::accepting() {
    std::lock_guard<std::mutex> lock(m_commandsMutex);
    return !m_stopping;
}

void PollThread::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
}

void PollThread::stop() {
    {
        std::lock_guard<std::mutex> lock(m_commandsMutex);
        m_stopping = true;
    }
    wake();
}

void PollThread::finish(bool inside) {
    if (!thread.joinable()) {
        return;
    }
    if (inside) {
        thread.detach();
    } else {
        thread.join();
    }
}

bool PollThread::runCommands() {
    std::deque<std::function<void()>> commands;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(m_commandsMutex);
        commands.swap(m_commands);
        m_posted.store(false);
        stopping = m_stopping;
    }
    for (auto& command : commands) {
        guarded(command, "Runtime command");
    }
    if (!commands.empty()) {
        // A task may have used a polled socket and with it taken in the news its
        // descriptor would have given.
        for (const auto& polled : m_polled) {
            polled->unannounced = true;
        }
    }
    return !stopping;
}

void PollThread::poll(std::chrono::milliseconds timeout, std::vector<PolledPtr>& ready) {
    ready.clear();
    closePending();
    m_snapshot.assign(m_polled.begin(), m_polled.end());
    m_items.resize(m_snapshot.size() + 1);
    m_items[0] = pollfd{m_wakeFd, POLLIN, 0};
    bool waiting = false;
    for (std::size_t i = 0; i < m_snapshot.size(); ++i) {
        m_items[i + 1] = pollfd{m_snapshot[i]->descriptor, POLLIN, 0};
        waiting = waiting || m_snapshot[i]->unannounced;
    }
    // Told before the rechecks are looked at: a sender that finds the thread awake leaves
    // its recheck to it, one that finds it sleeping wakes it when a reply waits.
    m_sleeping.store(true);
    for (std::size_t i = 0; i < m_snapshot.size() && !waiting; ++i) {
        const ClientLinkPtr& link = m_snapshot[i]->link;
        waiting = link && (link->recheck.load() || link->outgoing.load());
    }
    const int wait = waiting ? 0 : static_cast<int>(timeout.count());
    const int rc = ::poll(m_items.data(), m_items.size(), wait);
    m_sleeping.store(false);
    if (rc < 0) {
        if (errno != EINTR) {
            LOG4CPLUS_ERROR(logger(), "Poll failed: code:" << errno << " msg:" << std::strerror(errno));
        }
        return;
    }
    if (m_items[0].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(m_wakeFd, &count, sizeof count);
    }
    for (std::size_t i = 0; i < m_snapshot.size(); ++i) {
        const PolledPtr& polled = m_snapshot[i];
        const bool recheck = polled->link && (polled->link->recheck.exchange(false) || polled->link->outgoing.load());
        if ((m_items[i + 1].revents & (POLLIN | POLLERR)) || polled->unannounced || recheck) {
            ready.push_back(polled);
        }
    }
}

void PollThread::guarded(const std::function<void()>& task, const char* what) {
    try {
        task();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), what << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), what << " failed with an unknown exception");
    }
}

PolledPtr PollThread::find(const zmq::socket_t* socket) const {
    for (const auto& polled : m_polled) {
        if (polled->socket.get() == socket) {
            return polled;
        }
    }
    return {};
}

void PollThread::remove(const PolledPtr& polled) {
    polled->removed = true;
    for (auto it = m_polled.begin(); it != m_polled.end(); ++it) {
        if (*it == polled) {
            m_polled.erase(it);
            break;
        }
    }
}

void PollThread::closePending() {
    for (auto& socket : m_toClose) {
        socket->close();
    }
    m_toClose.clear();
}

void PollThread::closeAll() {
    for (const auto& entry : m_polled) {
        entry->removed = true;
        entry->socket->close();
    }
    m_polled.clear();
    closePending();
}

} // namespace dov::kiv::zpb::detail::runtime

#include "Core.hpp"

#include "RuntimeLimits.hpp"
#include "RuntimeLogger.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/Interruptible.hpp>

#include <log4cplus/loggingmacros.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

namespace dov::kiv::zpb::detail::runtime {
namespace {

// The runtime's context: its sockets bounded by the descriptors, its I/O threads by the
// processors the process may run on.
zmq::context_t runtimeContext() {
    zmq::context_t context = SocketBudget::sizedContext();
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const long processors =
        sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : sysconf(_SC_NPROCESSORS_ONLN);
    context.set(zmq::ctxopt::io_threads,
                static_cast<int>(std::clamp<long>(processors / PROCESSORS_PER_IO_THREAD, 1, MAX_IO_THREADS)));
    return context;
}

// The inproc addresses of one runtime: unique in the process, and across a fork.
std::string newPrefix() {
    static std::atomic<unsigned> instances{0};
    return "inproc://kiv-zpb-" + std::to_string(::getpid()) + "-" + std::to_string(instances++);
}

} // namespace

Core::Core()
    : m_context(runtimeContext()), m_ioThreads(m_context.get(zmq::ctxopt::io_threads)), m_budget(m_context), m_prefix(newPrefix()), m_monitor(m_context, m_prefix),
      m_publishingListeners(m_context, m_prefix + "-publishing", m_budget, m_shedding),
      m_servingListeners(m_context, m_prefix + "-serving", m_budget, m_shedding) {
    m_hub = std::make_shared<zmq::socket_t>(m_context, zmq::socket_type::router);
    m_hub->set(zmq::sockopt::linger, 0);
    retryOnEintr([&] { m_hub->bind(m_prefix + "-hub"); });
}

void Core::start() {
    m_hubPolled = std::make_shared<Polled>();
    m_hubPolled->socket = m_hub;
    m_hubPolled->descriptor = m_hub->get(zmq::sockopt::fd);
    m_hubPolled->onReadable = [this] { return onHubReadable(); };
    m_monitors = std::make_shared<Polled>();
    m_monitors->socket = m_monitor.reader();
    m_monitors->descriptor = m_monitors->socket->get(zmq::sockopt::fd);
    m_monitors->onReadable = [this] { return readMonitors(); };
    for (const std::string& failure : {m_publishing.add(m_hubPolled), m_main.add(m_monitors),
                                       m_publishingListeners.start(m_publishing), m_servingListeners.start(m_serving)}) {
        if (!failure.empty()) {
            throw KivException("Cannot start the zpb runtime: " + failure);
        }
    }
    m_main.thread = std::thread([self = shared_from_this()] { self->loop(); });
    m_serving.thread = std::thread([self = shared_from_this()] { self->serve(); });
    m_publishing.thread = std::thread([self = shared_from_this()] { self->forwardPublished(); });
}

void Core::shutdown() {
    m_serving.stop();
    m_publishing.stop();
    m_main.stop();
    // The last owner may let go from inside a handler on any of the threads: the loops end
    // when the handler returns, and the threads clean up after themselves.
    const bool inside = onOwnThread();
    m_serving.finish(inside);
    m_publishing.finish(inside);
    m_main.finish(inside);
}

void Core::ended() {
    {
        std::lock_guard<std::mutex> lock(m_endMutex);
        ++m_ended;
    }
    m_end.notify_all();
}

std::unique_ptr<zmq::socket_t> Core::createDealer() {
    SocketBudget::Claim claim = m_budget.claim(DEALER_DESCRIPTORS);
    std::string failure = claim.refusal();
    if (failure.empty()) {
        try {
            auto socket = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::dealer);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::routing_id, "kiv-" + std::to_string(m_dealers++));
            retryOnEintr([&] { socket->connect(m_prefix + "-hub"); });
            return socket;
        } catch (const zmq::error_t& e) {
            failure = m_budget.cause(e);
        }
    }
    failure = "Cannot make a zpb socket: " + failure;
    LOG4CPLUS_ERROR(logger(), failure);
    throw KivException(failure);
}

std::string Core::listen(SocketPtr& socket, zmq::socket_type type, const std::string& endpoint, const char* what,
                         const std::function<void(zmq::socket_t&)>& configure, Listeners& listeners) {
    const SocketBudget::Claim claim = m_budget.claimListening(LISTENING_DESCRIPTORS, endpoint);
    std::string failure = claim.refusal();
    if (failure.empty()) {
        try {
            socket = std::make_shared<zmq::socket_t>(m_context, type);
            socket->set(zmq::sockopt::backlog, LISTEN_BACKLOG);
            configure(*socket);
        } catch (const zmq::error_t& e) {
            failure = m_budget.cause(e);
            if (socket) {
                socket->close();
            }
        }
    }
    if (failure.empty()) {
        return listeners.bind(socket, endpoint, what);
    }
    failure = std::string("Cannot bind ") + what + " endpoint " + endpoint + ": " + failure;
    LOG4CPLUS_ERROR(logger(), failure);
    return failure;
}

void Core::applyEvent(Connection& connection, uint16_t event, const std::function<void(bool)>& changed) {
    m_budget.connectionEvent(connection.budget, event);
    m_monitor.apply(connection, event, changed);
}

void Core::forget(const Connection& connection) {
    m_budget.forget(connection.budget);
}

void Core::refuse(const Answer& answer, const std::string& failure) {
    LOG4CPLUS_ERROR(logger(), failure);
    answer(failure);
}

bool Core::deliver(const std::weak_ptr<EventsHandler>& handler, SocketPtr socket, ZpbKivEvent event) {
    auto live = handler.lock();
    if (!live) {
        return false;
    }
    try {
        return live->events(socket, event);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Handler of " << eventName(event) << " threw: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "Handler of " << eventName(event) << " threw an unknown exception");
    }
    return true;
}

bool Core::deliverReadable(PollThread& thread, const Polled& polled) {
    const std::shared_ptr<EventsHandler> live = polled.handler.lock();
    std::optional<std::lock_guard<std::recursive_mutex>> linkLock;
    if (polled.link) {
        linkLock.emplace(polled.link->mutex);
        if (polled.link->closed) {
            return false;
        }
    }
    const PollThread::Handling handling(thread);
    return deliver(live, polled.socket, POLLER_READABLE);
}

void Core::dispatch(PollThread& thread, const PolledPtr& polled) {
    if (polled->removed) {
        return;
    }
    if (polled->onReadable) {
        bool drained = true;
        guarded([&] { drained = polled->onReadable(); }, "Runtime socket");
        if (!drained) {
            thread.lookAgain(polled);
        }
        return;
    }
    for (int n = 0; n < MAX_DELIVERIES && !polled->removed; ++n) {
        if (polled->handler.expired()) {
            // The entity went away without unregistering.
            if (!polled->clientIdentity.empty()) {
                removeClient(polled->clientIdentity);
            } else {
                if (&thread == &m_main) {
                    removeSubscriber(polled->socket.get());
                } else if (&thread == &m_serving) {
                    m_servingListeners.forget(polled->socket.get());
                }
                thread.remove(polled);
                thread.closeLater(polled->socket);
            }
            return;
        }
        // Requests handed over go out before replies are read (the reads take in whatever
        // news these sends took in): all at the first read, which also retries what a full
        // socket held back, then those handed over while replies were read.
        if (polled->link && (n == 0 || polled->link->outgoing.load())) {
            sendHandedOver(*polled->link);
        }
        if (!deliverReadable(thread, *polled)) {
            return;
        }
        // A socket with more input than one round reads keeps the thread for up to
        // MAX_DELIVERIES reads; what was posted meanwhile (a registration waiting for its
        // socket among it) is run between two of them, not after every socket's turn.
        if (thread.posted()) {
            thread.runCommands();
        }
    }
    // What is left for the next round must be looked at then: the descriptor has been
    // quietened by the reads and would wait for the next message to come.
    thread.lookAgain(polled);
}

void Core::keepOnOneIoThread(zmq::socket_t& socket, unsigned ioThread) {
    socket.set(zmq::sockopt::affinity, std::uint64_t{1} << ioThread);
}

unsigned Core::nextIoThread() {
    std::lock_guard<std::mutex> lock(m_ioThreadsMutex);
    return m_nextIoThread++ % static_cast<unsigned>(m_ioThreads);
}

unsigned Core::ioThreadOfEndpoint(const std::string& endpoint, bool publishing) {
    std::lock_guard<std::mutex> lock(m_ioThreadsMutex);
    auto found = m_endpointIoThreads.find(endpoint);
    if (found == m_endpointIoThreads.end()) {
        const unsigned ioThread = m_nextIoThread++ % static_cast<unsigned>(m_ioThreads);
        m_endpointIoThreads[endpoint] = EndpointIoThread{ioThread, publishing};
        return ioThread;
    }
    if (publishing) {
        found->second.published = true;
        return found->second.ioThread;
    }
    return found->second.published ? found->second.ioThread
                                    : m_nextIoThread++ % static_cast<unsigned>(m_ioThreads);
}

void Core::endpointReleased(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(m_ioThreadsMutex);
    m_endpointIoThreads.erase(endpoint);
}

bool Core::onHubReadable() {
    std::vector<zmq::message_t> parts;
    for (int n = 0; n < MAX_FORWARDS; ++n) {
        if (!receiveMessage(*m_hub, parts)) {
            return true;
        }
        if (parts.size() < 2) {
            continue;
        }
        const std::string identity = parts[0].to_string();
        if (auto publisher = m_publishers.find(identity); publisher != m_publishers.end()) {
            auto pub = m_pubs.find(publisher->second.endpoint);
            if (pub == m_pubs.end()) {
                publisher->second.link->forwarded();
            } else {
                const std::lock_guard<std::mutex> lock(pub->second.pub->mutex);
                // Counted off under the socket's lock: the publisher's next sample cannot go out
                // directly before this one has.
                publisher->second.link->forwarded();
                forward(*pub->second.pub->socket, parts, 1);
                countSent(*pub->second.pub);
            }
        } else {
            // A heartbeat (topic frame and empty header) only tells the runtime the client lives.
            if (parts.size() == 3 && parts[2].size() == 0) {
                continue;
            }
            const ClientLinkPtr link = findLink(identity);
            if (!link) {
                continue;
            }
            std::lock_guard<std::recursive_mutex> lock(link->mutex);
            if (!link->closed) {
                forward(*link->network, parts, 1);
                recheckAfterSend(link);
            }
        }
    }
    return false;
}

void Core::loop() {
    m_main.id = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "kiv-zpb-poll");
    auto nextHeartbeat = util::Deadline::after(HEARTBEAT_PERIOD);
    std::vector<PolledPtr> ready;
    while (m_main.runCommands()) {
        m_main.poll(nextHeartbeat.earliest(m_monitor.recheck()), ready);
        for (const auto& polled : ready) {
            dispatch(m_main, polled);
        }
        if (m_monitor.recheck().passed()) {
            reconnectAbandoned();
        }
        if (nextHeartbeat.passed()) {
            nextHeartbeat = util::Deadline::after(HEARTBEAT_PERIOD);
            heartbeat();
        }
    }
    cleanup();
}

void Core::pollUntilStopped(PollThread& thread, const char* name, Listeners& listeners) {
    thread.id = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), name);
    std::vector<PolledPtr> ready;
    while (thread.runCommands()) {
        thread.poll(listeners.nextOpening(), ready);
        for (const auto& polled : ready) {
            dispatch(thread, polled);
        }
        listeners.openDue(std::chrono::steady_clock::now());
    }
}

void Core::forwardPublished() {
    pollUntilStopped(m_publishing, "kiv-zpb-publish", m_publishingListeners);
    // No publisher sends on an endpoint from now on, and a send under way has ended, before
    // the endpoints' monitors stop and the sockets close.
    for (auto& [identity, publisher] : m_publishers) {
        endLink(identity, publisher);
    }
    for (auto& [endpoint, pub] : m_pubs) {
        const std::lock_guard<std::mutex> lock(pub.pub->mutex);
        pub.pub->socket.reset();
    }
    m_publishingListeners.stopAll();
    // The hub and the endpoints among the polled sockets.
    m_publishing.closeAll();
    m_pubs.clear();
    m_publishers.clear();
    ended();
}

void Core::cleanup() {
    for (auto& [identity, client] : m_clients) {
        closeLink(identity, client.link);
        SocketMonitor::stop(*client.network);
    }
    for (auto& [key, subscriber] : m_subscribers) {
        SocketMonitor::stop(*subscriber.socket);
    }
    // The monitors' reader among the polled sockets, now that no monitor reports to it.
    m_main.closeAll();
    for (auto& [identity, client] : m_clients) {
        client.network->close();
    }
    m_subscribers.clear();
    m_clients.clear();
    m_watched.clear();
    {
        // The context ends only once every socket is closed, the servers' and the hub's too.
        std::unique_lock<std::mutex> lock(m_endMutex);
        m_end.wait(lock, [this] { return m_ended == 2; });
    }
    m_context.close();
}

} // namespace dov::kiv::zpb::detail::runtime

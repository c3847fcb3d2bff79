// The handle of a zpb command client: its transport and its own thread, and how it lets go of
// both on close and at the end of the process.
#include <kiv/zpb/detail/rr/ClientHandle.hpp>

#include "ClientLoop.hpp"
#include "ClientTransport.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/Tracing.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace dov::kiv::zpb::detail::rr {

struct ClientHandleCore::State {
    State(const std::shared_ptr<ZpbKiv>& zpbKiv, const char* service)
        : m_runtime(zpbKiv), m_service(service), m_loop(std::make_shared<ClientLoop>()) {}

    std::shared_ptr<ClientTransport> transport() const;
    // Keeps the transport, the loop and the thread as they are when the release says so: the
    // thread may be the parent's, or run on while the process ends.
    bool leftAlone(const ZpbEntityEnd::LettingGo& release);
    void shutDown();

    const std::shared_ptr<ZpbKiv> m_runtime;
    const char* const m_service;
    std::shared_ptr<ClientLoop> m_loop;
    mutable std::mutex m_transportMutex;
    std::shared_ptr<ClientTransport> m_transport;
    std::thread m_thread;
    std::atomic<bool> m_closed{false};
};

ClientHandleCore::ClientHandleCore(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                                   const std::shared_ptr<ZpbKiv>& zpbKiv, const char* service, uint32_t typeHash,
                                   ReplyType replyType)
    : m_state(std::make_unique<State>(zpbKiv, service)) {
    State& state = *m_state;
    state.m_transport =
        std::make_shared<ClientTransport>(uri, qos, properties, zpbKiv, state.m_loop, typeHash, replyType);
    try {
        state.m_transport->init();
    } catch (...) {
        state.m_loop->close();
        state.m_transport.reset();
        throw;
    }
    // The thread shares the loop, so that a client torn down from its own thread leaves
    // the loop alive until the thread has run out of work.
    state.m_thread = std::thread([loop = state.m_loop] {
        pthread_setname_np(pthread_self(), "kiv-zpb-client");
        loop->loop();
    });
}

ClientHandleCore::~ClientHandleCore() {
    const ZpbEntityEnd::LettingGo release(*m_state->m_runtime);
    if (m_state->leftAlone(release)) {
        return;
    }
    m_state->shutDown();
    m_state->m_loop->close();
}

std::shared_ptr<Kiv> ClientHandleCore::getKiv() const { return m_state->transport()->getKiv(); }

void ClientHandleCore::close() {
    const ZpbEntityEnd::LettingGo release(*m_state->m_runtime);
    if (!m_state->leftAlone(release)) {
        m_state->shutDown();
    }
}

boost::future<void> ClientHandleCore::asyncConnect() { return m_state->transport()->asyncConnect(); }

dov::kiv::rr::ListenerRegistration ClientHandleCore::registerConnectionListener(std::function<void(bool)> listener) {
    return m_state->transport()->registerConnectionListener(std::move(listener));
}

long ClientHandleCore::replyTimeMs() const { return m_state->transport()->replyTimeMs(); }

void ClientHandleCore::refuseSynchronousCallHere() const {
    m_state->transport()->refuseWaitHere("A synchronous zpb call");
}

boost::future<std::string> ClientHandleCore::send(google::protobuf::MessageLite& request, const char* method,
                                                  const char* rpcMethod, ReplyDecoder decode, CallForm form) {
    auto span = util::tracing::startSpan(m_state->m_service, method,
                                         {{"rpc.system.name", "grpc"}, {"rpc.method", rpcMethod}}, false);
    return m_state->transport()->sendRequest(request, std::move(span), decode, form);
}

std::shared_ptr<ClientTransport> ClientHandleCore::State::transport() const {
    std::lock_guard<std::mutex> lock(m_transportMutex);
    if (!m_transport) {
        if (ZpbEntityEnd::mayLog()) {
            LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("qem.kiv.zpb.client"), "ClientAsync closed");
        }
        throw IllegalStateException("ClientAsync closed");
    }
    return m_transport;
}

bool ClientHandleCore::State::leftAlone(const ZpbEntityEnd::LettingGo& release) {
    if (!release.leavesAlone()) {
        return false;
    }
    if (!m_closed.exchange(true)) {
        if (release.endsWaits()) {
            std::shared_ptr<ClientTransport> waited;
            {
                std::lock_guard<std::mutex> lock(m_transportMutex);
                waited = m_transport;
            }
            if (waited) {
                waited->endWaits();
                waited->joinWatchdogBy(util::ProcessEnd::deadline());
            }
        }
        release.keep(m_transport);
        release.keep(m_loop);
        if (m_thread.joinable()) {
            if (release.endsWaits()) {
                // The end leaves the client's thread to run until the process is gone.
                m_thread.detach();
            } else {
                // A thread of the parent, which the child does not have: not touched.
                release.keep(std::make_shared<std::thread>(std::move(m_thread)));
            }
        }
    }
    return true;
}

void ClientHandleCore::State::shutDown() {
    if (m_closed.exchange(true)) {
        return;
    }
    std::shared_ptr<ClientTransport> released;
    {
        std::lock_guard<std::mutex> lock(m_transportMutex);
        released.swap(m_transport);
    }
    // Closed here rather than by its destructor: the runtime may hold the last reference
    // for a moment on its own thread, and the client must be unregistered and its pending
    // requests failed ("Client disconnected") before this returns, their continuations
    // queued before the loop closes.
    if (released) {
        try {
            released->close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("qem.kiv.zpb.client"),
                            "Closing ClientAsync failed: " << e.what());
        }
    }
    released.reset();
    m_loop->close();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Closed from one of its own continuations: the thread ends by itself once
            // the current continuation returns.
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

} // namespace dov::kiv::zpb::detail::rr

#pragma once

#include <kiv/zpb/detail/rr/ClientTransport.hpp>
#include <kiv/zpb/detail/rr/ClientLoop.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Tracing.hpp>
#include <dov/kiv/zpb/detail/LettingGo.hpp>

#include <boost/thread/future.hpp>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dov::kiv::zpb::detail::rr {

// The handle of a command client: owns the transport, the client thread and the loop on
// which the reply continuations run. The command stubs of the generated clients derive
// from it and send through call().
template <typename AsyncClient, typename Request, typename Reply>
class ClientHandle : public virtual dov::kiv::rr::ClientRrEntity,
                     public std::enable_shared_from_this<ClientHandle<AsyncClient, Request, Reply>> {
public:
    using Transport = ClientTransport<AsyncClient, Request, Reply>;
    using Decoder = typename Transport::Decoder;

    ClientHandle(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                 const std::shared_ptr<ZpbKiv>& zpbKiv)
        : m_runtime(zpbKiv), m_loop(std::make_shared<ClientLoop>()),
          m_transport(std::make_shared<Transport>(uri, qos, properties, zpbKiv, m_loop)) {
        try {
            m_transport->init();
        } catch (...) {
            m_loop->close();
            m_transport.reset();
            throw;
        }
        // The thread shares the loop, so that a client torn down from its own thread leaves
        // the loop alive until the thread has run out of work.
        m_thread = std::thread([loop = m_loop] {
            pthread_setname_np(pthread_self(), "kiv-zpb-client");
            loop->loop();
        });
    }

    ClientHandle(const ClientHandle&) = delete;
    ClientHandle& operator=(const ClientHandle&) = delete;

    ~ClientHandle() override {
        const LettingGo release(*m_runtime);
        if (leftAlone(release)) {
            return;
        }
        shutDown();
        m_loop->close();
    }

    std::shared_ptr<Kiv> getKiv() const override { return transport()->getKiv(); }

    void close() override {
        const LettingGo release(*m_runtime);
        if (!leftAlone(release)) {
            shutDown();
        }
    }

    boost::future<void> asyncConnect() override { return transport()->asyncConnect(); }

    dov::kiv::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
        return transport()->registerConnectionListener(std::move(listener));
    }

    // One command: opens its span and sends the request; its reply is decoded and the future
    // completed on the client loop, or for a synchronous call where the reply is read. The
    // request is serialised before this returns.
    boost::future<std::string> call(Request& request, const char* method, const char* rpcMethod, Decoder decode,
                                    CallForm form) {
        auto span = util::tracing::startSpan(ZpbServiceTraits<AsyncClient>::name, method,
                                             {{"rpc.system.name", "grpc"}, {"rpc.method", rpcMethod}}, false);
        return transport()->sendRequest(request, std::move(span), decode, form);
    }

    // The reply time that bounds a synchronous call, as the transport read it from the QoS list.
    long replyTimeMs() const { return transport()->replyTimeMs(); }

    // Refuses a synchronous call on a thread where it could never end, before anything is sent.
    void refuseSynchronousCallHere() const { transport()->refuseWaitHere("A synchronous zpb call"); }

    // The thread that runs the reply continuations.
    std::thread::id clientThreadId() const { return m_thread.get_id(); }

private:
    std::shared_ptr<Transport> transport() const {
        std::lock_guard<std::mutex> lock(m_transportMutex);
        if (!m_transport) {
            LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("qem.kiv.zpb.client"), "ClientAsync closed");
            throw IllegalStateException("ClientAsync closed");
        }
        return m_transport;
    }

    // Keeps the transport, the loop and the thread as they are when the release says so: the
    // thread may be the parent's, or run on while the process ends.
    bool leftAlone(const LettingGo& release) {
        if (!release.leavesAlone()) {
            return false;
        }
        if (!m_closed.exchange(true)) {
            release.keep(m_transport);
            release.keep(m_loop);
            if (m_thread.joinable()) {
                release.keep(std::make_shared<std::thread>(std::move(m_thread)));
            }
        }
        return true;
    }

    void shutDown() {
        if (m_closed.exchange(true)) {
            return;
        }
        std::shared_ptr<Transport> released;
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

    const std::shared_ptr<ZpbKiv> m_runtime;
    std::shared_ptr<ClientLoop> m_loop;
    mutable std::mutex m_transportMutex;
    std::shared_ptr<Transport> m_transport;
    std::thread m_thread;
    std::atomic<bool> m_closed{false};
};

} // namespace dov::kiv::zpb::detail::rr

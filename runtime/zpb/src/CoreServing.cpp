#include "Core.hpp"

#include <dov/kiv/zpb/detail/MessageLimits.hpp>

namespace dov::kiv::zpb::detail::runtime {

std::string Core::registerServer(const std::string& endpoint, const std::weak_ptr<EventsHandler>& handler,
                                 int64_t maxMessageSize) {
    m_serving.closePending();
    SocketPtr socket;
    const std::string failure = listen(
        socket, zmq::socket_type::router, endpoint, "server",
        [&](zmq::socket_t& made) {
            made.set(zmq::sockopt::linger, 0);
            // A peer whose frame is over the bound is disconnected (it may connect again); the
            // server's other peers do not notice.
            made.set(zmq::sockopt::maxmsgsize, socketFrameBound(maxMessageSize));
        },
        m_servingListeners);
    if (!failure.empty()) {
        // Tells the waiting server at once that it will not be served.
        deliver(handler, nullptr, UNREGISTERED);
        return failure;
    }
    auto polled = std::make_shared<Polled>();
    polled->socket = socket;
    polled->descriptor = socket->get(zmq::sockopt::fd);
    polled->handler = handler;
    if (std::string failure = m_serving.add(polled); !failure.empty()) {
        m_servingListeners.release(socket);
        deliver(handler, nullptr, UNREGISTERED);
        return "Cannot bind server endpoint " + endpoint + ": " + failure;
    }
    if (auto previous = m_servers.find(endpoint); previous != m_servers.end()) {
        m_servingListeners.forget(previous->second.get());
        unregisterSocket(m_serving, previous->second, {});
    }
    m_servers[endpoint] = socket;
    deliver(handler, socket, REGISTERED);
    return {};
}

std::string Core::unregisterServer(const std::string& endpoint, const std::weak_ptr<EventsHandler>& handler) {
    SocketPtr socket;
    if (auto found = m_servers.find(endpoint); found != m_servers.end()) {
        socket = found->second;
        m_servers.erase(found);
        // A server let go of by its own servant is closed once the request is served, and
        // its endpoint freed some time after that.
        if (!m_serving.handling()) {
            if (auto polled = m_serving.find(socket.get())) {
                m_serving.remove(polled);
            }
            m_servingListeners.release(socket);
        } else {
            m_servingListeners.forget(socket.get());
        }
    }
    unregisterSocket(m_serving, socket, handler);
    return {};
}

void Core::serve() {
    pollUntilStopped(m_serving, "kiv-zpb-serve", m_servingListeners);
    m_servingListeners.stopAll();
    m_serving.closeAll();
    for (auto& [endpoint, socket] : m_servers) {
        socket->close();
    }
    m_servers.clear();
    ended();
}

} // namespace dov::kiv::zpb::detail::runtime

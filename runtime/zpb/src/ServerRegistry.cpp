#include <dov/kiv/zpb/detail/rr/ServerRegistry.hpp>

#include "Endpoints.hpp"

#include <iterator>

namespace dov::kiv::zpb::detail::rr {

std::shared_ptr<ZpbServer> ServerRegistry::obtain(const std::string& endpoint, const Make& make) {
    std::lock_guard<std::mutex> lock(m_serversMutex);
    // The entry of a server that is gone holds the server's memory (made with it) for as long
    // as the runtime lives: such entries go as the next server is made.
    for (auto it = m_servers.begin(); it != m_servers.end();) {
        it = it->second.expired() ? m_servers.erase(it) : std::next(it);
    }
    if (auto existing = m_servers[endpoint].lock()) {
        return existing;
    }
    std::shared_ptr<ZpbServer> server = make();
    m_servers[endpoint] = server;
    {
        std::lock_guard<std::mutex> servedLock(m_servedMutex);
        m_served[endpoint] = server;
    }
    return server;
}

bool ServerRegistry::serves(const std::string& endpoint) const {
    std::lock_guard<std::mutex> lock(m_servedMutex);
    for (const auto& [served, server] : m_served) {
        if (!server.expired() && runtime::reaches(served, endpoint)) {
            return true;
        }
    }
    return false;
}

} // namespace dov::kiv::zpb::detail::rr

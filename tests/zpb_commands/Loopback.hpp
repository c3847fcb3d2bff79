#pragma once

// A command service on TCP loopback through the real zpb runtime, and its clients through
// QemFactory, as applications get them.

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/rr/RrEntity.hpp>
#include <dov/kiv/rr/Server.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace zpb_commands {

// Each service or topic of a test binds a port of its own; the test has its network namespace
// to itself, and the ports lie below the kernel's range for client ports.
inline int nextPort() {
    static std::atomic<int> port{21000};
    return port++;
}

// The service of the interface that `Case` (a CommandCase) describes.
template <typename Case>
class Loopback {
public:
    Loopback(const std::shared_ptr<dov::kiv::rr::RrEntity>& servant, bool synchronous,
             const dov::kiv::Kiv::Properties& serverProperties = {})
        : m_serverUri("zpb.rr://127.0.0.1:" + std::to_string(nextPort())),
          m_clientUri(m_serverUri + "/" + Case::name) {
        m_server = dov::kiv::QemFactory().getKiv(m_serverUri)->createServer(m_serverUri, serverProperties);
        m_server->registerService(Case::name, servant, Case::library,
                                  synchronous ? Case::servantName : Case::asyncServantName);
    }

    template <typename Client>
    std::unique_ptr<Client> client(const dov::kiv::Kiv::RrQosList& qos = {},
                                   const dov::kiv::Kiv::Properties& properties = {}) const {
        return dov::kiv::QemFactory().getClient<Client>(m_clientUri, qos, properties);
    }

    const std::string& serverUri() const { return m_serverUri; }
    int port() const { return std::stoi(m_serverUri.substr(m_serverUri.rfind(':') + 1)); }

private:
    std::string m_serverUri;
    std::string m_clientUri;
    std::shared_ptr<dov::kiv::rr::Server> m_server;
};

} // namespace zpb_commands

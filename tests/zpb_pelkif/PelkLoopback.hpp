#pragma once

// A PelkCmds service on TCP loopback through the real zpb runtime, and its clients through
// QemFactory, as applications get them.

#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/rr/RrEntity.hpp>
#include <dov/kiv/rr/Server.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace pelk::test {

class Loopback {
public:
    Loopback(const std::shared_ptr<dov::kiv::rr::RrEntity>& servant, bool synchronous)
        : m_serverUri("zpb.rr://127.0.0.1:" + std::to_string(nextPort())), m_clientUri(m_serverUri + "/PelkCmds") {
        m_server = dov::kiv::QemFactory().getKiv(m_serverUri)->createServer(m_serverUri, {});
        m_server->registerService("PelkCmds", servant, "pelkif",
                                  synchronous ? "pelkif_PelkCmds" : "pelkif_AsyncPelkCmds");
    }

    template <typename Client>
    std::unique_ptr<Client> client(const dov::kiv::Kiv::RrQosList& qos = {}) const {
        return dov::kiv::QemFactory().getClient<Client>(m_clientUri, qos, {});
    }

    int port() const { return std::stoi(m_serverUri.substr(m_serverUri.rfind(':') + 1)); }

    // Each service or topic of a test binds a port of its own; the test has its network
    // namespace to itself, and the ports lie below the kernel's range for client ports.
    static int nextPort() {
        static std::atomic<int> port{22000};
        return port++;
    }

private:
    std::string m_serverUri;
    std::string m_clientUri;
    std::shared_ptr<dov::kiv::rr::Server> m_server;
};

} // namespace pelk::test

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dov::kiv::zpb::detail::rr {

class ZpbServer;

// The servers of one runtime instance, one per endpoint ("tcp://host:port"): while the server of
// an endpoint lives, it is given again.
class ServerRegistry {
public:
    using Make = std::function<std::shared_ptr<ZpbServer>()>;

    // The live server of `endpoint`, else the one `make` makes, kept by weak reference.
    std::shared_ptr<ZpbServer> obtain(const std::string& endpoint, const Make& make);

    // Whether a live server is what a client connecting to `endpoint` reaches: the same port of
    // the same host, or of a loopback name for a loopback name, or any host for a server bound
    // to all interfaces.
    bool serves(const std::string& endpoint) const;

private:
    std::mutex m_serversMutex;
    std::map<std::string, std::weak_ptr<ZpbServer>> m_servers;
    // The servers' endpoints again, for serves(), which a servant's call asks on the serving
    // thread: m_serversMutex is held while a new server waits for that thread.
    mutable std::mutex m_servedMutex;
    std::map<std::string, std::weak_ptr<ZpbServer>> m_served;
};

} // namespace dov::kiv::zpb::detail::rr

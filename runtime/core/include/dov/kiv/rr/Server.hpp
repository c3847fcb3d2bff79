#pragma once

#include <memory>
#include <string>

namespace dov::kiv::rr {

class RrEntity;

// Serves command interfaces: a servant registered under a service name answers the
// requests that clients send to that name.
class Server {
public:
    virtual ~Server() = default;

    // libraryName and name are the trait names of the servant's interface form (for example
    // "vornif" and "vornif_AsyncVornCmds"); they select the binding's registration entry
    // point. The server keeps the servant.
    virtual void registerService(const std::string& serviceName, const std::shared_ptr<RrEntity>& servant,
                                 const std::string& libraryName, const std::string& name) = 0;
};

} // namespace dov::kiv::rr

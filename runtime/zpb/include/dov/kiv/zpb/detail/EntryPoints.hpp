#pragma once

#include <dov/kiv/Kiv.hpp>

#include <memory>
#include <string>

namespace dov::kiv::rr {
class RrEntity;
}

namespace dov::kiv::zpb::detail {

class ZpbKiv;
namespace rr {
class ZpbServer;
}

// Signatures of the factories a zpb binding library exports with C linkage, named
// generated_zpb_<Kind>_<trait name>. The pointers returned are to the interface of the kind
// (Publisher<T>, Subscriber<T>, MrvSubscriber<T>, the client interface, T); the caller owns
// the object.
using PubSubEntryPoint = void* (*)(const std::string& uri, const Kiv::PsQosList& qos,
                                   const Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv);
using ClientEntryPoint = void* (*)(const std::string& uri, const Kiv::RrQosList& qos,
                                   const Kiv::Properties& properties, const std::shared_ptr<ZpbKiv>& zpbKiv);
using DataEntityEntryPoint = void* (*)();
// The fourth argument carries the server's properties; registrations need not read it.
using RegisterServiceEntryPoint = void (*)(rr::ZpbServer* server,
                                           const std::shared_ptr<dov::kiv::rr::RrEntity>& servant,
                                           const std::string& serviceName, const Kiv::Properties& properties,
                                           const std::shared_ptr<Kiv>& kiv);

} // namespace dov::kiv::zpb::detail

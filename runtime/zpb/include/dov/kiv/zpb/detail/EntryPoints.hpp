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

// Types of the factories a zpb binding library exports with C linkage, named
// generated_zpb_<Kind>_<trait name>. The runtime knows no interface type, so the factories
// are defined with exactly these types and it calls them through these types alone: a call
// through a pointer of another function type is undefined. The pointer returned is to the
// interface of the kind (Publisher<T>, Subscriber<T>, MrvSubscriber<T>, the client interface,
// T), converted to void*; the caller converts it back to that interface and owns the object.
using PubSubEntry = void*(const std::string& uri, const Kiv::PsQosList& qos, const Kiv::Properties& properties,
                          const std::shared_ptr<ZpbKiv>& zpbKiv);
using ClientEntry = void*(const std::string& uri, const Kiv::RrQosList& qos, const Kiv::Properties& properties,
                          const std::shared_ptr<ZpbKiv>& zpbKiv);
using DataEntityEntry = void*();
// The fourth argument carries the server's properties; registrations need not read it.
using RegisterServiceEntry = void(rr::ZpbServer* server, const std::shared_ptr<dov::kiv::rr::RrEntity>& servant,
                                  const std::string& serviceName, const Kiv::Properties& properties,
                                  const std::shared_ptr<Kiv>& kiv);

using PubSubEntryPoint = PubSubEntry*;
using ClientEntryPoint = ClientEntry*;
using DataEntityEntryPoint = DataEntityEntry*;
using RegisterServiceEntryPoint = RegisterServiceEntry*;

} // namespace dov::kiv::zpb::detail

#pragma once

#include <dov/kiv/Kiv.hpp>

#include <memory>
#include <string>

namespace dov::kiv::dds::detail {

class DdsKiv;

// Signatures of the factories a dds binding library exports with C linkage, named
// generated_dds_<Kind>_<trait name> (Kind: Publisher, Subscriber, MrvSubscriber, DataEntity).
// A factory asks the instance for the participant of the URI; the pointer it returns is to
// the interface of the kind (Publisher<T>, Subscriber<T>, MrvSubscriber<T>, T) and the
// caller owns the object.
using PubSubEntryPoint = void* (*)(const std::shared_ptr<DdsKiv>& ddsKiv, const std::string& uri,
                                   const Kiv::PsQosList& qos, const Kiv::Properties& properties);
using DataEntityEntryPoint = void* (*)();

} // namespace dov::kiv::dds::detail

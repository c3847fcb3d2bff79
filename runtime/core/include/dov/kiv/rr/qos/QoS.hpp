#pragma once

namespace dov::kiv::rr::qos {

// Polymorphic base of the quality-of-service settings of request/reply entities.
class QoS {
public:
    virtual ~QoS() = default;
};

} // namespace dov::kiv::rr::qos

#pragma once

#include <dov/kiv/ps/qos/QoS.hpp>

namespace dov::kiv::ps::qos {

// A sample whose transit took longer than this is dropped on reception.
class Latency : public virtual DurationBasedQoS {
public:
    explicit Latency(std::chrono::milliseconds duration) : DurationBasedQoS(duration) {}
    ~Latency() override = default;
};

} // namespace dov::kiv::ps::qos

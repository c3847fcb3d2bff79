#pragma once

#include <dov/kiv/ps/qos/QoS.hpp>

namespace dov::kiv::ps::qos {

// A sample older than this when it is received or read is dropped.
class Deadline : public virtual DurationBasedQoS {
public:
    explicit Deadline(std::chrono::milliseconds duration) : DurationBasedQoS(duration) {}
    ~Deadline() override = default;
};

} // namespace dov::kiv::ps::qos

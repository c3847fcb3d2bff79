#pragma once

#include <chrono>

namespace dov::kiv::ps::qos {

// Root of the quality-of-service settings handed to an entity; entities recognise the kinds
// they support by dynamic cast and ignore the others.
class QoS {
public:
    virtual ~QoS() = default;

protected:
    QoS() = default;
    QoS(const QoS&) = default;
    QoS& operator=(const QoS&) = default;
};

// A setting that is one duration.
class DurationBasedQoS : public virtual QoS {
public:
    explicit DurationBasedQoS(std::chrono::milliseconds duration) : duration(duration) {}
    ~DurationBasedQoS() override = default;

    std::chrono::milliseconds getDuration() const { return duration; }

private:
    std::chrono::milliseconds duration;
};

} // namespace dov::kiv::ps::qos

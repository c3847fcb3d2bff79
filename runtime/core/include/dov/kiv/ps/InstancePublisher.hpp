#pragma once

#include <dov/kiv/ps/DataEntityFactory.hpp>

#include <chrono>
#include <memory>

namespace dov::kiv {
class Kiv;
}

namespace dov::kiv::ps {

// Publishes samples of T, either on a whole topic or for one key instance of it.
template <typename T>
class InstancePublisher : public virtual DataEntityFactory<T> {
public:
    ~InstancePublisher() override = default;

    virtual std::shared_ptr<Kiv> getKiv() const = 0;
    // Stamps the sample with the current time; fails when it cannot be sent within timeout.
    virtual void publish(const T& data, const std::chrono::milliseconds& timeout) = 0;
    // timestamp: the sample's source time, seconds since the Unix epoch.
    virtual void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) = 0;
    virtual void close() = 0;
};

} // namespace dov::kiv::ps

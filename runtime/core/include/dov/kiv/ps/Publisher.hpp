#pragma once

#include <dov/kiv/ps/InstancePublisher.hpp>

#include <memory>

namespace dov::kiv::ps {

template <typename T>
class Publisher : public virtual InstancePublisher<T> {
public:
    ~Publisher() override = default;

    // A publisher bound to the key instance of `instance`.
    virtual std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) = 0;
};

} // namespace dov::kiv::ps

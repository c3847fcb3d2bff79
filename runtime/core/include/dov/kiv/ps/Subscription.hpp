#pragma once

namespace dov::kiv::ps {

// Handle of a registered callback; closing or destroying it ends the subscription.
class Subscription {
public:
    virtual void close() = 0;
    virtual ~Subscription() = default;

protected:
    Subscription() = default;
    Subscription(const Subscription&) = default;
    Subscription& operator=(const Subscription&) = default;
};

} // namespace dov::kiv::ps

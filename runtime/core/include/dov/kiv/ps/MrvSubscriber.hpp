#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace dov::kiv::ps {

// Most-recent-value subscriber: keeps the latest sample of each instance, without a queue.
template <typename T>
class MrvSubscriber {
public:
    virtual void close() = 0;
    // Waits for `timeout`, then returns the latest sample of every instance seen so far.
    virtual std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) = 0;
    virtual ~MrvSubscriber() = default;

protected:
    MrvSubscriber() = default;
    MrvSubscriber(const MrvSubscriber&) = default;
    MrvSubscriber& operator=(const MrvSubscriber&) = default;
};

} // namespace dov::kiv::ps

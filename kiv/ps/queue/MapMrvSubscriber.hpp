#pragma once

#include <kiv/ps/queue/detail/ClosableWaits.hpp>

#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace dov::kiv::ps::queue {

// The transport-independent half of a most-recent-value subscriber: the latest value of each
// instance, no queue, no callbacks. The transport stores every accepted sample with
// storeValue() on its receiving thread.
template <typename T, typename TImpl>
class MapMrvSubscriber : public MrvSubscriber<T> {
public:
    // One hash for all: a lookup compares the new value with each stored one.
    struct STHash {
        std::size_t operator()(const std::shared_ptr<TImpl>&) const { return 0; }
    };

    // Two values are the same instance when their keys are equal; all values of a type without
    // key members are the one instance of that type.
    struct STEqual {
        bool operator()(const std::shared_ptr<TImpl>& probe, const std::shared_ptr<TImpl>& stored) const {
            if (!probe->hasKey() && !stored->hasKey()) {
                return true;
            }
            return probe->keyEquals(static_cast<const T&>(*stored));
        }
    };

    MapMrvSubscriber() = default;
    // No QoS applies to most recent values; taken so that a transport builds either kind of
    // subscriber from the same arguments.
    explicit MapMrvSubscriber(const std::vector<std::shared_ptr<qos::QoS>>&) {}

    // Refuses later reads and ends the reads under way at once, as closed; the stored values
    // stay until destruction.
    void close() override { sleeps.close(); }

    // Sleeps the whole timeout (without end when it is too long for the clock), then returns
    // the stored values (shared, not copied); removes nothing. A close during the sleep ends it
    // with the closed subscriber's refusal.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        sleeps.sleep(timeout, "negative timeout given to Mrv subscriber readMostRecent");
        std::lock_guard<std::mutex> lock(mutex);
        return std::vector<std::shared_ptr<T>>(values.begin(), values.end());
    }

protected:
    // Keeps `value` as the latest of its instance, in place of the one stored before.
    void storeValue(std::shared_ptr<TImpl> value) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto stored = values.find(value);
        if (stored != values.end()) {
            values.erase(stored);
        }
        values.insert(std::move(value));
    }

    std::mutex mutex;
    // The sleep of readMostRecent, which close() ends.
    detail::ClosableWaits sleeps{"ZpbMrvSubscriber already closed"};
    std::unordered_set<std::shared_ptr<TImpl>, STHash, STEqual> values;
};

} // namespace dov::kiv::ps::queue

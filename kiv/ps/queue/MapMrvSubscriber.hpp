#pragma once

#include <kiv/ps/queue/detail/MostRecentValues.hpp>

#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::ps::queue {

// The transport-independent half of a most-recent-value subscriber: the latest value of each
// instance, no queue, no callbacks, over its untyped half compiled once (MostRecentValues). The
// transport stores every accepted sample with storeValue() on its receiving thread.
template <typename T, typename TImpl>
class MapMrvSubscriber : public MrvSubscriber<T> {
public:
    MapMrvSubscriber() = default;
    // No QoS applies to most recent values; taken so that a transport builds either kind of
    // subscriber from the same arguments.
    explicit MapMrvSubscriber(const std::vector<std::shared_ptr<qos::QoS>>&) {}

    // Refuses later reads and ends the reads under way at once, as closed; the stored values
    // stay until destruction.
    void close() override { values.close(); }

    // Sleeps the whole timeout (without end when it is too long for the clock), then returns
    // the stored values (shared, not copied); removes nothing. A close during the sleep ends it
    // with the closed subscriber's refusal.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        const auto stored = values.readMostRecent(timeout);
        std::vector<std::shared_ptr<T>> samples;
        samples.reserve(stored.size());
        for (const auto& value : stored) {
            samples.push_back(std::static_pointer_cast<TImpl>(std::const_pointer_cast<void>(value)));
        }
        return samples;
    }

protected:
    // Keeps `value` as the latest of its instance, in place of the one stored before.
    void storeValue(std::shared_ptr<TImpl> value) { values.store(std::move(value)); }

    detail::MostRecentValues values{&sameInstance};

private:
    // Two values are the same instance when their keys are equal; all values of a type without
    // key members are the one instance of that type.
    static bool sameInstance(const void* probe, const void* stored) {
        const TImpl& value = *static_cast<const TImpl*>(probe);
        const TImpl& other = *static_cast<const TImpl*>(stored);
        if (!value.hasKey() && !other.hasKey()) {
            return true;
        }
        return value.keyEquals(static_cast<const T&>(other));
    }
};

} // namespace dov::kiv::ps::queue

#pragma once

#include "TestEntities.hpp"

#include <kiv/ps/queue/detail/QueuedSubscriberImpl.hpp>
#include <kiv/ps/queue/src/QueueCore.hpp>

#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/util/Time.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace queue_test {

using dov::kiv::ps::DataEvent;
using dov::kiv::ps::DataEventFilter;
using dov::kiv::ps::InstanceEvent;
using dov::kiv::ps::InstanceState;
using dov::kiv::ps::Subscriber;
using QosList = std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>;
using dov::kiv::ps::queue::detail::QueuedEvent;
using ReadingEngine = dov::kiv::ps::queue::detail::QueuedSubscriberImpl<Reading, ReadingImpl>;
using TrackEngine = dov::kiv::ps::queue::detail::QueuedSubscriberImpl<Track, TrackImpl>;
using std::chrono::milliseconds;

// The instance events and states as the tables of filters and subscriptions spell them.
using Events = std::set<InstanceEvent>;
inline constexpr auto New = InstanceEvent::NEW_INSTANCE;
inline constexpr auto Update = InstanceEvent::UPDATE;
inline constexpr auto Gone = InstanceEvent::NOT_ALIVE;
inline constexpr auto Any = InstanceState::ANY;
inline constexpr auto Alive = InstanceState::ALIVE;
inline constexpr auto NotAlive = InstanceState::NOT_ALIVE;

inline long nowMs() { return static_cast<long>(dov::kiv::util::currentTimeMillis()); }
inline double seconds(long millis) { return static_cast<double>(millis) / 1000.0; }

inline QosList deadlineQos(long millis) {
    return {std::make_shared<dov::kiv::ps::qos::Deadline>(milliseconds(millis))};
}
inline QosList latencyQos(long millis) {
    return {std::make_shared<dov::kiv::ps::qos::Latency>(milliseconds(millis))};
}

// Exposes the engine's core: its predicate table, queue walk and closable waits, which only the
// engine's own operations reach otherwise.
template <typename T, typename TImpl>
class EngineProbe : public dov::kiv::ps::queue::detail::QueuedSubscriberImpl<T, TImpl> {
public:
    using Base = dov::kiv::ps::queue::detail::QueuedSubscriberImpl<T, TImpl>;
    using Base::Base;
    using Base::core;
};

// The sample of one of a reading engine's events, which it holds untyped.
inline const std::shared_ptr<Reading>& readingOf(const QueuedEvent& event) {
    return dov::kiv::ps::queue::DataEventImpl<Reading, ReadingImpl>::of(event).getData();
}

// Delivers keyless samples as the zpb subscriber does: generation 1, the receiver's clock.
inline void deliver(ReadingEngine& engine, int value, long sourceMs = 0) {
    const long now = nowMs();
    engine.newData(std::make_unique<ReadingImpl>(value), seconds(sourceMs != 0 ? sourceMs : now), 1, now);
}

inline void deliverTrack(TrackEngine& engine, int id, int value, long generation = 1) {
    const long now = nowMs();
    engine.newData(std::make_unique<TrackImpl>(id, value), seconds(now), generation, now);
}

inline std::vector<int> values(const std::vector<std::shared_ptr<Reading>>& samples) {
    std::vector<int> result;
    for (const auto& sample : samples) {
        result.push_back(sample->getValue());
    }
    return result;
}

inline std::vector<int> readAll(ReadingEngine& engine) { return values(engine.read(0)); }

// The updates of an instance, not its first sample.
inline DataEventFilter<Reading> updatesOnly() {
    DataEventFilter<Reading> filter;
    filter.setInstanceEvents({InstanceEvent::UPDATE});
    return filter;
}

// An engine of readings and the values given to its recording listeners, which may run on any
// thread, in the order given.
class RecordingEngine : public ::testing::Test {
protected:
    std::function<void(Subscriber<Reading>&, const DataEvent<Reading>&)> recordingListener() {
        return [this](Subscriber<Reading>&, const DataEvent<Reading>& event) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(event.getData()->getValue());
        };
    }
    std::vector<int> receivedValues() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    std::shared_ptr<ReadingEngine> engine = std::make_shared<ReadingEngine>(QosList{});
    std::mutex mutex;
    std::vector<int> received;
};

} // namespace queue_test

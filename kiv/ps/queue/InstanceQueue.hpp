#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

namespace dov::kiv::ps::queue {

template <typename T, typename TImpl>
class DataEventImpl;

// The queued events of one keyed instance, beside the engine's queue of all events. Owned by
// the engine's instance map; its events refer to it weakly.
template <typename T, typename TImpl>
class InstanceQueue : public std::enable_shared_from_this<InstanceQueue<T, TImpl>> {
public:
    InstanceQueue(std::unique_ptr<T> keyEntity, std::uint64_t maxEvents, std::int64_t generation)
        : maxEvents(maxEvents), generation(generation), keyEntity(std::move(keyEntity)) {}

    // Oldest first; every event here is also in the engine's queue.
    std::list<std::shared_ptr<DataEventImpl<T, TImpl>>> eventList;
    std::uint64_t maxEvents;
    // Generation of the instance's latest sample; 0 once its source is gone. Written under the
    // engine lock, read without it by the events of the instance.
    std::atomic<std::int64_t> generation;
    // Key members of the instance's first sample.
    std::unique_ptr<T> keyEntity;
};

} // namespace dov::kiv::ps::queue

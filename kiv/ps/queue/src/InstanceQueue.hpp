#pragma once

#include <kiv/ps/queue/detail/EntityTable.hpp>
#include <kiv/ps/queue/detail/QueuedEvent.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace dov::kiv::ps::queue {

// The queued events of one keyed instance, beside the engine's queue of all events. Owned by
// the engine's instance map; its events refer to it weakly.
class InstanceQueue : public std::enable_shared_from_this<InstanceQueue> {
public:
    InstanceQueue(detail::OwnedEntity keyEntity, std::uint64_t maxEvents, std::int64_t generation);
    ~InstanceQueue();
    InstanceQueue(const InstanceQueue&) = delete;
    InstanceQueue& operator=(const InstanceQueue&) = delete;

    // Oldest first; every event here is also in the engine's queue.
    detail::EventList eventList;
    std::uint64_t maxEvents;
    // Generation of the instance's latest sample; 0 once its source is gone. Written under the
    // engine lock, read without it by the events of the instance.
    std::atomic<std::int64_t> generation;
    // Key members of the instance's first sample.
    detail::OwnedEntity keyEntity;
};

} // namespace dov::kiv::ps::queue

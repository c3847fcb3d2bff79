#pragma once

#include <atomic>
#include <cstdint>

namespace dov::kiv::zpb::detail::ps {

// Lifecycle of every zpb publisher and subscriber.
enum EntityState : int32_t {
    INITIALIZING = 0,
    INITIALIZED = 1,
    CLOSED = 2,
};

// Refuses all work unless the entity is registered and not yet closed: "Entity closed" or
// "Entity is not INITIALIZED", thrown as an IllegalStateException. The caller sees the refusal
// as the exception; the log ("qem.kiv.zpb.internal") keeps it at DEBUG only, so that it is not
// told twice, and not at all once the process's end has begun.
void checkEntityState(const std::atomic<EntityState>& state);

} // namespace dov::kiv::zpb::detail::ps

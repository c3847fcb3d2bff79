#pragma once

#include <memory>

namespace dov::kiv::ps::queue::detail {

class QueuedEvent;

// An entity of the engine's topic type, owned; the engine sees it only as a pointer to its T.
using OwnedEntity = std::unique_ptr<const void, void (*)(const void*)>;

// What the engine does with entities of its topic type, which it compiles without: written once
// per type by the typed shell (EntityOps, EntityAccess.hpp). Every pointer is to a T; entities of
// another class than the binding's are refused with IllegalStateException, as obtainImpl does.
struct EntityTable {
    // Whether `entity` is of the instance that `probe` names (probe's keyEquals); false without
    // an entity.
    bool (*keyEquals)(const void* probe, const void* entity);
    // Refuses an entity of another class than the binding's.
    void (*check)(const void* entity);
    // A new entity with the key members of `entity` (cloneKey).
    OwnedEntity (*cloneKey)(const void* entity);
    // A new entity with all members of `entity` (clone), once it is checked.
    OwnedEntity (*clone)(const void* entity);
    // Copies all members of `from` into `into` (copy); with `from` null, copies nothing. False
    // when `into` is of another class than the binding's.
    bool (*copy)(void* into, const void* from);
    // A new event of an entity with the key members of `keyOf`, or of no entity when it is null.
    std::shared_ptr<QueuedEvent> (*makeEvent)(const void* keyOf);
};

} // namespace dov::kiv::ps::queue::detail

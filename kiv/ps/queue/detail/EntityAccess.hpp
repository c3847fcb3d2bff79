#pragma once

#include <kiv/ps/queue/DataEventImpl.hpp>
#include <kiv/ps/queue/detail/EventFilter.hpp>
#include <kiv/ps/queue/detail/EntityTable.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>

#include <memory>

namespace dov::kiv::ps::queue::detail {

// The engine is written against the interface type T but stores and compares the binding's
// own entity class TImpl; these functions connect them.

template <typename TImpl>
std::unique_ptr<TImpl> createDataEntityImpl() {
    return std::make_unique<TImpl>();
}

// The same object seen as the binding's class; an entity of any other implementation of T
// (another binding's, or the application's own) is refused.
template <typename T, typename TImpl>
const TImpl& obtainImpl(const T& entity) {
    const auto* impl = dynamic_cast<const TImpl*>(&entity);
    if (impl == nullptr) {
        throw IllegalStateException("data type for instance or value is incorrect. Not a Kiv supported type");
    }
    return *impl;
}

// The engine's table of T (EntityTable): its entities are pointers to T.
template <typename T, typename TImpl>
struct EntityOps {
    static const T& of(const void* entity) { return *static_cast<const T*>(entity); }

    static OwnedEntity own(std::unique_ptr<T> entity) {
        const T* held = entity.release();
        return OwnedEntity(held, [](const void* owned) { delete static_cast<const T*>(owned); });
    }

    static bool keyEquals(const void* probe, const void* entity) {
        const TImpl& key = obtainImpl<T, TImpl>(of(probe));
        return entity != nullptr && key.keyEquals(obtainImpl<T, TImpl>(of(entity)));
    }
    static void check(const void* entity) { obtainImpl<T, TImpl>(of(entity)); }
    static OwnedEntity cloneKey(const void* entity) { return own(of(entity).cloneKey()); }
    static OwnedEntity clone(const void* entity) { return own(obtainImpl<T, TImpl>(of(entity)).clone()); }
    static bool copy(void* into, const void* from) {
        auto* target = dynamic_cast<TImpl*>(static_cast<T*>(into));
        if (target != nullptr && from != nullptr) {
            target->copy(obtainImpl<T, TImpl>(of(from)));
        }
        return target != nullptr;
    }
    static std::shared_ptr<QueuedEvent> makeEvent(const void* keyOf) {
        return std::make_shared<DataEventImpl<T, TImpl>>(keyOf != nullptr ? of(keyOf).cloneKey() : nullptr, 0.0);
    }

    static constexpr EntityTable table{&keyEquals, &check, &cloneKey, &clone, &copy, &makeEvent};
};

// A filter as the engine tests it; it shares the instance with `filter`.
template <typename T, typename TImpl>
EventFilter eventFilter(const DataEventFilter<T>& filter) {
    return EventFilter(std::shared_ptr<const void>(filter.instance), EntityOps<T, TImpl>::table, filter.instanceState,
                       filter.instanceEvents);
}

} // namespace dov::kiv::ps::queue::detail

#pragma once

#include <dov/kiv/KivException.hpp>

#include <memory>

namespace dov::kiv::ps::queue::detail {

// The engine is written against the interface type T but stores and compares the binding's
// own entity class TImpl; these two functions connect them.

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

} // namespace dov::kiv::ps::queue::detail

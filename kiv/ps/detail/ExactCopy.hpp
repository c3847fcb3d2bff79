#pragma once

#include <memory>

namespace dov::kiv::ps::detail {

// An entity of the interface type T whose clone() is no exact copy (the zpb entities': it
// copies through the accessors and so marks every member set) offers one besides: a new
// entity of its class with every member as it is here, set or not. Code that must hand a
// binding a sample exactly as the application made it, but its own copy of it, asks for this
// first and takes clone() where an entity offers none.
template <typename T>
class ExactCopy {
public:
    virtual ~ExactCopy() = default;
    virtual std::unique_ptr<T> exactCopy() const = 0;

protected:
    ExactCopy() = default;
    ExactCopy(const ExactCopy&) = default;
    ExactCopy& operator=(const ExactCopy&) = default;
};

// That exact copy of `entity`.
template <typename T>
std::unique_ptr<T> exactCopy(const T& entity) {
    if (const auto* exact = dynamic_cast<const ExactCopy<T>*>(&entity)) {
        return exact->exactCopy();
    }
    return entity.clone();
}

} // namespace dov::kiv::ps::detail

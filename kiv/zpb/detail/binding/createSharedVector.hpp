#pragma once

#include <kiv/utility/shared_vector.hpp>
#include <kiv/zpb/detail/binding/NoopDeleter.hpp>

#include <google/protobuf/repeated_field.h>

#include <cstddef>
#include <memory>

namespace dov::kiv::zpb::detail::binding {

// A read-only view of the elements of a repeated field, without copying them. The view
// neither owns nor keeps alive the field's buffer: it is valid while the field's message
// lives and until the field's content is replaced.
template <typename T>
dov::kiv::shared_vector<const T> createSharedVector(const google::protobuf::RepeatedField<T>& field) {
    T* elements = const_cast<T*>(field.data());
    std::shared_ptr<T> storage(elements, NoopDeleter<T*>());
    if (elements == nullptr) {
        return dov::kiv::shared_vector<const T>();
    }
    dov::kiv::shared_vector<T> writable(std::move(storage), 0, static_cast<std::size_t>(field.size()),
                                        static_cast<std::size_t>(field.Capacity()));
    return dov::kiv::freeze(std::move(writable));
}

// The same view, sharing ownership of `owner` (the message that holds the field), so that
// the view stays readable after the entity that handed it out is gone. It still shows the
// field's current buffer only until the field's content is replaced.
template <typename T, typename Owner>
dov::kiv::shared_vector<const T> createSharedVector(const google::protobuf::RepeatedField<T>& field,
                                                   const std::shared_ptr<Owner>& owner) {
    const T* elements = field.data();
    if (elements == nullptr) {
        return dov::kiv::shared_vector<const T>();
    }
    return dov::kiv::shared_vector<const T>(std::shared_ptr<const T>(owner, elements), 0,
                                            static_cast<std::size_t>(field.size()),
                                            static_cast<std::size_t>(field.Capacity()));
}

// Replaces the field's elements with the vector's. The field keeps its buffer and grows only
// when it is full, so setting a member from a view of itself rewrites the elements in place.
template <typename T, typename U>
void assignSharedVector(google::protobuf::RepeatedField<T>& field, const dov::kiv::shared_vector<U>& values) {
    field.Clear();
    for (const T& value : values) {
        field.Add(value);
    }
}

} // namespace dov::kiv::zpb::detail::binding

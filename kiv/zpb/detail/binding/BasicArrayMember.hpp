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

// The same view, sharing ownership of `owner` (the message that holds the field, or what
// keeps the field's buffer), so that the view stays readable after the entity that handed it
// out is gone.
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

// The views that an entity hands out of one array member, and what keeps their elements
// readable. A view looks into the field's own buffer, which the field frees when it grows
// (a longer value set, a parse) and which an application may still be reading through a view
// it kept. So every view shares a keeper, which owns the message and, once the field is about
// to outgrow a buffer that some view still shows, takes that buffer over: the view goes on
// showing the elements it was taken with, and the field continues in a buffer of its own.
// While the buffer suffices the elements are rewritten in place, and views see the new ones.
template <typename T>
class ArrayViews {
public:
    template <typename Owner>
    explicit ArrayViews(const std::shared_ptr<Owner>& owner) : m_owner(owner), m_keeper(newKeeper()) {}

    ArrayViews(const ArrayViews&) = delete;
    ArrayViews& operator=(const ArrayViews&) = delete;

    // A view of the field's elements that stays readable for as long as it is kept.
    dov::kiv::shared_vector<const T> view(const google::protobuf::RepeatedField<T>& field) const {
        return createSharedVector(field, m_keeper);
    }

    // Replaces the field's elements with the vector's, as assignSharedVector does.
    template <typename U>
    void assign(google::protobuf::RepeatedField<T>& field, const dov::kiv::shared_vector<U>& values) {
        if (values.size() > static_cast<std::size_t>(field.Capacity())) {
            release(field);
        }
        assignSharedVector(field, values);
    }

    // Called before the field's content is replaced in a way that may move it (a parse):
    // a buffer that a view still shows goes to that view's keeper, and the field starts
    // empty, without a buffer.
    void release(google::protobuf::RepeatedField<T>& field) {
        if (m_keeper.use_count() > 1) {
            m_keeper->retired.Swap(&field);
            m_keeper = newKeeper();
        }
    }

private:
    struct Keeper {
        std::shared_ptr<const void> owner;
        google::protobuf::RepeatedField<T> retired;
    };

    std::shared_ptr<Keeper> newKeeper() const {
        auto keeper = std::make_shared<Keeper>();
        keeper->owner = m_owner;
        return keeper;
    }

    std::shared_ptr<const void> m_owner;
    std::shared_ptr<Keeper> m_keeper;
};

} // namespace dov::kiv::zpb::detail::binding

#pragma once

#include <kiv/python/detail/Clients.hpp>
#include <kiv/python/detail/DataClasses.hpp>

#include <dov/kiv/bindings/Method.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/rr/da/DataAccessSync.hpp>
#include <kiv/utility/shared_vector.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::python {

using detail::dataAccess;

template <typename T>
std::shared_ptr<T> newEntity(void* made) {
    return std::shared_ptr<T>(static_cast<T*>(made));
}

// A pointer to `shown` that also keeps `owner` alive: what a child entity or an array view
// shows lives in its parent's storage, which the binding behind it does not promise to keep.
template <typename Shown, typename Owner>
std::shared_ptr<Shown> keptWith(std::shared_ptr<Shown> shown, std::shared_ptr<Owner> owner) {
    if (!shown) {
        return shown;
    }
    auto* raw = shown.get();
    auto both = std::make_shared<std::pair<std::shared_ptr<Shown>, std::shared_ptr<Owner>>>(std::move(shown),
                                                                                           std::move(owner));
    return std::shared_ptr<Shown>(both, raw);
}

// The data class of structure T, held by std::shared_ptr so that an entity the middleware
// hands to Python is shared, not copied. The caller has added the member accessors; these
// are the methods every data class has after them.
template <typename T>
void bindEntityMethods(pybind11::class_<T, std::shared_ptr<T>>& cls) {
    namespace py = pybind11;
    dov::kiv::rr::da::DataAccessSync::registerType<T>();
    cls.def("clone", [](const T& self) { return std::shared_ptr<T>(self.clone()); }, "Create clone of this instance")
        .def("cloneKey", [](const T& self) { return std::shared_ptr<T>(self.cloneKey()); },
             "Create clone of this instance, only key fields are copied")
        .def("keyEquals", [](const T& self, const T& other) { return self.keyEquals(other); },
             "Test equality of key with another instance and return boolean result")
        .def("hasKey", dov::kiv::bindings::method<T, &T::hasKey>, "Check whether entity has a key")
        .def("_internalReadDa",
             [](T& self, const py::object& da, dov::kiv::rr::da::SampleInfo& info) { dataAccess(da)->read(self, info); },
             "read instance value trough DataAccess client")
        .def("_internalWriteDa", [](const T& self, const py::object& da) { dataAccess(da)->write(self); },
             "write instance value trough DataAccess client");
}

template <typename T>
void bindEntityCreators(pybind11::class_<T, std::shared_ptr<T>>& cls) {
    namespace py = pybind11;
    using Traits = dov::kiv::KivTypeTraits<T, true>;
    cls.def_static("staticCreateDataEntity",
                   [](const std::shared_ptr<dov::kiv::Kiv>& kiv) {
                       return newEntity<T>(detail::createdEntity(kiv, Traits::libraryName, Traits::name));
                   },
                   "Create new instance of the DataEntity")
        .def_static("staticCreateDataEntityDa",
                    [](const py::object& da) {
                        return newEntity<T>(detail::createdEntityDa(da, Traits::libraryName, Traits::name));
                    },
                    "Create new instance of the DataEntity trough DataAccess client")
        .def_static("staticMakeVector", [] { return py::list(); },
                    "Return new empty vector container for DataEntity");
}

// Getter of a nested structure: the child object keeps its parent entity alive, since the
// child may be a view into the parent's storage.
template <typename T, typename N, std::shared_ptr<N> (T::*Get)() const>
std::shared_ptr<N> getNested(const std::shared_ptr<T>& self) {
    return keptWith(((*dov::kiv::bindings::requireSelf(self)).*Get)(), self);
}

// Setter of a nested structure: None is refused, the entity stays as it was.
template <typename T, typename N, void (T::*Set)(const std::shared_ptr<N>&)>
void setNested(T& self, const std::shared_ptr<N>& value) {
    if (!value) {
        throw pybind11::type_error("None is not accepted as a nested structure");
    }
    (self.*Set)(value);
}

// Setter of an enumeration member: only the enumeration's own values are taken, since its
// Python class can also be called with any integer.
template <typename T, typename E, void (T::*Set)(E)>
void setEnumeration(T& self, E value) {
    detail::requireEnumerationValue(pybind11::type::of<E>(), static_cast<long long>(value));
    (self.*Set)(value);
}

// Array members: the getter's view keeps its entity alive; setter and swap take only an
// array of the member's fixed length, or the member's own view (which changes nothing, the
// way the DDS entity takes it, so that `e.setX(e.getX())` holds on every binding, also for
// a new zpb entity whose arrays are still empty).
//
// The own view of an empty member has no elements to be told apart by: it carries a mark of
// the member and its entity instead, so that an empty array made in Python is still refused.
template <typename T, typename E, dov::kiv::shared_vector<const E> (T::*Get)() const>
struct OwnEmptyArray {
    std::shared_ptr<T> entity;
    void operator()(const E*) const noexcept {}
};

template <typename T, typename E, dov::kiv::shared_vector<const E> (T::*Get)() const>
dov::kiv::shared_vector<const E> getArray(const std::shared_ptr<T>& self) {
    auto view = ((*dov::kiv::bindings::requireSelf(self)).*Get)();
    if (view.data() == nullptr) {
        return dov::kiv::shared_vector<const E>(
            std::shared_ptr<const E>(nullptr, OwnEmptyArray<T, E, Get>{self}), 0, 0, 0);
    }
    auto storage = keptWith(view.storage(), self);
    return dov::kiv::shared_vector<const E>(std::move(storage), view.offset(), view.size(), view.total());
}

template <typename T, typename E, dov::kiv::shared_vector<const E> (T::*Get)() const>
bool ownEmpty(const T& self, const dov::kiv::shared_vector<const E>& values) {
    const auto* mark = std::get_deleter<OwnEmptyArray<T, E, Get>>(values.storage());
    return mark != nullptr && mark->entity.get() == &self;
}

// Whether `values` must be written into the member: false for the member's own view; an
// array of another length than N is refused as the DDS entities refuse it.
template <typename T, typename E, std::size_t N, dov::kiv::shared_vector<const E> (T::*Get)() const>
bool toBeWritten(const T& self, const dov::kiv::shared_vector<const E>& values) {
    const E* own = (self.*Get)().data();
    if (values.data() != nullptr ? values.data() == own : own == nullptr && ownEmpty<T, E, Get>(self, values)) {
        return false;
    }
    if (values.size() != N) {
        throw pybind11::index_error("invalid size for fixed size array");
    }
    return true;
}

template <typename T, typename E, std::size_t N, dov::kiv::shared_vector<const E> (T::*Get)() const,
          void (T::*Set)(const dov::kiv::shared_vector<const E>&)>
void setArray(T& self, const dov::kiv::shared_vector<const E>& values) {
    if (toBeWritten<T, E, N, Get>(self, values)) {
        (self.*Set)(values);
    }
}

template <typename T, typename E, std::size_t N, dov::kiv::shared_vector<const E> (T::*Get)() const,
          void (T::*Swap)(dov::kiv::shared_vector<const E>&)>
void swapArray(T& self, dov::kiv::shared_vector<const E>& values) {
    if (toBeWritten<T, E, N, Get>(self, values)) {
        (self.*Swap)(values);
    }
}

template <std::size_t N>
pybind11::tuple arrayShape() {
    return pybind11::make_tuple(N);
}

} // namespace dov::kiv::python

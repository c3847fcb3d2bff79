#pragma once

#include <dov/kiv/bindings/Gil.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/rr/da/DataAccessSync.hpp>
#include <kiv/utility/shared_vector.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::python {

// The data-access client behind a Python data-access object: what its "ref" returns, held
// for the call.
inline std::shared_ptr<dov::kiv::rr::da::DataAccess> dataAccess(const pybind11::object& da) {
    auto client = da.attr("ref")().cast<std::shared_ptr<dov::kiv::rr::da::DataAccessSync>>();
    if (!client) {
        throw pybind11::type_error("the data-access object's ref() gave None");
    }
    return client;
}

template <typename T>
std::shared_ptr<T> newEntity(void* made) {
    return std::shared_ptr<T>(static_cast<T*>(made));
}

// The data class of structure T, held by std::shared_ptr so that an entity the middleware
// hands to Python is shared, not copied. The caller adds the member accessors.
template <typename T>
pybind11::class_<T, std::shared_ptr<T>> bindDataClass(pybind11::module_& m, const char* name) {
    namespace py = pybind11;
    dov::kiv::rr::da::DataAccessSync::registerType<T>();
    py::class_<T, std::shared_ptr<T>> cls(m, name);
    cls.def("clone", [](const T& self) { return std::shared_ptr<T>(self.clone()); }, "Return a deep copy")
        .def("cloneKey", [](const T& self) { return std::shared_ptr<T>(self.cloneKey()); },
             "Return a copy of the key members")
        .def("keyEquals", &T::keyEquals, "Compare the key members")
        .def("hasKey", &T::hasKey, "Return whether the type has key members")
        .def_static(
            "staticCreateDataEntity",
            [](dov::kiv::Kiv* kiv) {
                if (kiv == nullptr) {
                    throw py::type_error("staticCreateDataEntity needs a Kiv, not None");
                }
                const std::string libraryName = dov::kiv::KivTypeTraits<T, true>::libraryName;
                const std::string typeName = dov::kiv::KivTypeTraits<T, true>::name;
                dov::kiv::bindings::ReleasedGil released;
                return newEntity<T>(kiv->createDataEntity(libraryName, typeName));
            },
            "Create new instance of the DataEntity")
        .def_static(
            "staticCreateDataEntityDa",
            [](const py::object& da) {
                auto access = dataAccess(da);
                return newEntity<T>(access->createDataEntity(dov::kiv::KivTypeTraits<T, true>::libraryName,
                                                            dov::kiv::KivTypeTraits<T, true>::name));
            },
            "Create new instance of the DataEntity trough DataAccess client")
        .def("_internalReadDa",
             [](T& self, const py::object& da, dov::kiv::rr::da::SampleInfo& info) { dataAccess(da)->read(self, info); },
             "read instance value trough DataAccess client")
        .def("_internalWriteDa", [](const T& self, const py::object& da) { dataAccess(da)->write(self); },
             "write instance value trough DataAccess client");
    return cls;
}

// Setter of a nested structure: None is refused, the entity stays as it was.
template <typename T, typename N, void (T::*Set)(const std::shared_ptr<N>&)>
void setNested(T& self, const std::shared_ptr<N>& value) {
    if (!value) {
        throw pybind11::type_error("None is not accepted as a nested structure");
    }
    (self.*Set)(value);
}

// Getter and setter of a fixed array of a basic type: read as a list, set from a sequence.
template <typename T, typename E, dov::kiv::shared_vector<const E> (T::*Get)() const>
std::vector<E> getArray(const T& self) {
    const auto values = (self.*Get)();
    return std::vector<E>(values.begin(), values.end());
}

template <typename T, typename E, void (T::*Set)(const dov::kiv::shared_vector<const E>&)>
void setArray(T& self, const std::vector<E>& values) {
    (self.*Set)(dov::kiv::shared_vector<const E>(values.begin(), values.end()));
}

} // namespace dov::kiv::python

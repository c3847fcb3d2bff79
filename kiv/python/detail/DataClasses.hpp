#pragma once

// What the data classes of the structures do that no structure touches (see
// kiv/python/DataClass.hpp): the making of new entities and the check of an enumeration's
// value. Compiled once, in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <dov/kiv/Kiv.hpp>

#include <pybind11/pybind11.h>

#include <memory>

namespace dov::kiv::python::detail {

// A new entity of the type the runtime names `name` in `libraryName`, owned by the caller:
// made by `kiv` ("staticCreateDataEntity"; None is refused), or through the data-access client
// behind the Python data-access object `da` ("staticCreateDataEntityDa").
KIV_PYTHON_CORE void* createdEntity(const std::shared_ptr<dov::kiv::Kiv>& kiv, const char* libraryName,
                                    const char* name);
KIV_PYTHON_CORE void* createdEntityDa(const pybind11::object& da, const char* libraryName, const char* name);

// Refuses `value` unless it is one of the values of the enumeration's Python class
// `enumeration`, which can also be called with any integer.
KIV_PYTHON_CORE void requireEnumerationValue(const pybind11::handle& enumeration, long long value);

} // namespace dov::kiv::python::detail

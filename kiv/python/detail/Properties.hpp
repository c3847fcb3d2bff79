#pragma once

// The properties of a Python class over methods it has, which no type touches. Compiled once,
// in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace dov::kiv::python::detail {

// A property named `name` that reads through the class's method `getter` and, unless
// `setter` is nullptr, writes through its method `setter` (whose result is dropped).
struct Property {
    const char* name;
    const char* getter;
    const char* setter;
    const char* doc;
};

// Adds `properties` to the class `cls`, whose methods they name are defined already.
KIV_PYTHON_CORE void defineProperties(const pybind11::handle& cls, std::initializer_list<Property> properties);

} // namespace dov::kiv::python::detail

#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace dov::kiv::python {

// The object behind a native argument that Python may give as None.
template <typename T>
T& required(T* object, const char* what) {
    if (object == nullptr) {
        throw pybind11::type_error(std::string("None is not accepted as ") + what);
    }
    return *object;
}

} // namespace dov::kiv::python

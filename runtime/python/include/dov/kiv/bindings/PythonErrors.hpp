#pragma once

#include <dov/kiv/bindings/KivPythonExceptionObject.hpp>

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace dov::kiv::bindings {

// Turns the Python error that Python code behind a native interface raised into the native
// exception the middleware can report: an exception whose class offers
// "_cpp_exception_factory" (an interface exception of a module) is rebuilt by its bridge
// object, any other one becomes std::runtime_error with the error's text (type name, colon,
// message, traceback). Needs the interpreter lock; the Python error is consumed.
[[noreturn]] inline void throwNativeError(pybind11::error_already_set& error) {
    namespace py = pybind11;
    PyErr_Clear();
    py::object value = error.value();
    if (!value || PyObject_HasAttrString(value.ptr(), "_cpp_exception_factory") != 1) {
        throw std::runtime_error(error.what());
    }
    py::list args;
    if (py::hasattr(value, "args")) {
        args = py::list(value.attr("args"));
    }
    py::object holder = value.attr("_cpp_exception_factory")(args);
    KivPythonExceptionObjectPtr bridge = py::move<KivPythonExceptionObjectPtr>(std::move(holder));
    if (bridge.ptr) {
        bridge.ptr->throw_cpp_exception();
    }
    throw std::runtime_error("Python implementation exception handler - unknown error");
}

} // namespace dov::kiv::bindings

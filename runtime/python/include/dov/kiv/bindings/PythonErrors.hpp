#pragma once

#include <dov/kiv/bindings/KivPythonExceptionObject.hpp>

#include <pybind11/pybind11.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace dov::kiv::bindings {

// What the native caller of Python code is told of its failure: the exception's type and
// message ("ValueError: no such key"). The traceback, with the source paths and lines of the
// process that raised it, stays in that process.
inline std::string failureText(const pybind11::error_already_set& error) {
    namespace py = pybind11;
    std::string text = reinterpret_cast<PyTypeObject*>(error.type().ptr())->tp_name;
    text += ": ";
    if (!error.value()) {
        return text;
    }
    py::object message = py::reinterpret_steal<py::object>(PyObject_Str(error.value().ptr()));
    py::object bytes = message ? py::reinterpret_steal<py::object>(
                                     PyUnicode_AsEncodedString(message.ptr(), "utf-8", "backslashreplace"))
                               : py::object();
    if (!bytes) {
        PyErr_Clear();
        return text + "<message unavailable>";
    }
    return text + std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The failure as Python prints an uncaught exception: the traceback, then type and message.
inline std::string failureTraceback(const pybind11::error_already_set& error) {
    namespace py = pybind11;
    if (!error.value()) {
        return error.what();
    }
    try {
        py::object lines = py::module_::import("traceback").attr("format_exception")(error.value());
        return py::str("").attr("join")(lines).cast<std::string>();
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return error.what();
    } catch (const py::cast_error&) {
        return error.what();
    }
}

// KeyboardInterrupt and SystemExit end the process, not one call: Python raises them in the
// main thread (Ctrl-C, sys.exit()), and Python code expects them there.
inline bool belongsToProcess(const pybind11::error_already_set& error) {
    return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

namespace detail {

inline int raisePending(void* exception) {
    PyObject* raised = static_cast<PyObject*>(exception);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised)), raised);
    Py_DECREF(raised);
    return -1;
}

} // namespace detail

// Raises `exception` again in the main thread, the next time that thread runs Python code.
// False when the interpreter's queue of such calls is full.
inline bool raiseInMainThread(const pybind11::handle& exception) {
    PyObject* held = exception.inc_ref().ptr();
    if (Py_AddPendingCall(&detail::raisePending, held) != 0) {
        Py_DECREF(held);
        return false;
    }
    return true;
}

// Told of the Python failure that throwNativeError() is about to map, with the interpreter
// lock held: the place where the process keeps its record of it. Not told of an interface
// exception, which is the interface's own answer.
using FailureObserver = std::function<void(const pybind11::error_already_set&)>;

// Turns the Python error that Python code behind a native interface raised into the native
// exception the middleware can report: an exception whose class offers
// "_cpp_exception_factory" (an interface exception of a module) is rebuilt by its bridge
// object, any other one becomes std::runtime_error with the error's type and message.
// KeyboardInterrupt and SystemExit fail the call alike and are raised again in the main
// thread. Needs the interpreter lock; the Python error is consumed.
[[noreturn]] inline void throwNativeError(pybind11::error_already_set& error, const FailureObserver& observe = {}) {
    namespace py = pybind11;
    PyErr_Clear();
    py::object value = error.value();
    if (belongsToProcess(error) || !value || PyObject_HasAttrString(value.ptr(), "_cpp_exception_factory") != 1) {
        if (observe) {
            observe(error);
        }
        if (belongsToProcess(error)) {
            raiseInMainThread(value);
        }
        throw std::runtime_error(failureText(error));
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

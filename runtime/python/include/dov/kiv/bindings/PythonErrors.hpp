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

// Whether a native interface exception is one that the interface of the Python code declares,
// which its callers are told as such.
using DeclaredException = bool (*)(const std::exception&);

// Turns the Python error that Python code behind a native interface raised into the native
// exception the middleware can report: an exception whose class offers
// "_cpp_exception_factory" (an interface exception of a module) is rebuilt by its bridge
// object, any other one becomes std::runtime_error with the error's type and message.
// With `declared`, an interface exception that it does not name (one of another interface)
// is no answer the callers know and fails like any other Python exception, with its type and
// message (which is its description), rather than reaching them as a bare exception name.
// KeyboardInterrupt and SystemExit fail the call alike and are raised again in the main
// thread. Needs the interpreter lock; the Python error is consumed.
[[noreturn]] inline void throwNativeError(pybind11::error_already_set& error, const FailureObserver& observe = {},
                                          DeclaredException declared = nullptr) {
    namespace py = pybind11;
    PyErr_Clear();
    py::object value = error.value();
    const auto failWithText = [&]() {
        if (observe) {
            observe(error);
        }
        if (belongsToProcess(error)) {
            raiseInMainThread(value);
        }
        throw std::runtime_error(failureText(error));
    };
    if (belongsToProcess(error) || !value || PyObject_HasAttrString(value.ptr(), "_cpp_exception_factory") != 1) {
        failWithText();
    }
    py::list args;
    if (py::hasattr(value, "args")) {
        args = py::list(value.attr("args"));
    }
    py::object holder = value.attr("_cpp_exception_factory")(args);
    KivPythonExceptionObjectPtr bridge = py::move<KivPythonExceptionObjectPtr>(std::move(holder));
    if (bridge.ptr) {
        if (declared == nullptr) {
            bridge.ptr->throw_cpp_exception();
        }
        try {
            bridge.ptr->throw_cpp_exception();
        } catch (const std::exception& rebuilt) {
            if (declared(rebuilt)) {
                throw;
            }
        }
        failWithText();
    }
    throw std::runtime_error("Python implementation exception handler - unknown error");
}

} // namespace dov::kiv::bindings

#pragma once

#include <dov/kiv/bindings/PythonErrors.hpp>

#include <pybind11/pybind11.h>

#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

#include <memory>

namespace dov::kiv::bindings {

// A native future completed by a Python future-like object (anything with
// "add_done_callback" whose callback argument offers "result"). Needs the interpreter lock.
//
// The Python failure is mapped when the future completes, under the lock, exactly as a
// synchronous Python servant's failure is: an interface exception becomes the native
// interface exception, anything else std::runtime_error with the Python error's text. No
// Python object is kept in the native future, so it may be read and dropped on any thread,
// also after the interpreter has gone. A Python future dropped without completing leaves
// boost::broken_promise.
template <typename R>
boost::future<R> pyFutToKiv(pybind11::object& pyFuture) {
    namespace py = pybind11;
    py::object addDoneCallback = pyFuture.attr("add_done_callback");
    auto promise = std::make_shared<boost::promise<R>>();
    boost::future<R> future = promise->get_future();
    py::cpp_function callback(
        [promise](const py::object& done) {
            try {
                try {
                    py::object result = done.attr("result")();
                    promise->set_value(result.cast<R>());
                } catch (py::error_already_set& error) {
                    throwNativeError(error);
                }
            } catch (const boost::promise_already_satisfied&) {
                throw;
            } catch (...) {
                promise->set_exception(boost::current_exception());
            }
        },
        py::arg("future"));
    addDoneCallback(callback);
    return future;
}

} // namespace dov::kiv::bindings

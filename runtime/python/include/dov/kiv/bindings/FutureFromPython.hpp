#pragma once

#include <dov/kiv/bindings/PythonErrors.hpp>

#include <pybind11/pybind11.h>

#include <boost/exception_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/future.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace dov::kiv::bindings {

// The exception being handled, as the exception pointer of a native future. Call it only
// from inside a handler.
//
// boost::current_exception() is not used: for an exception that Boost did not throw itself
// it wraps std::current_exception(), and Boost 1.83 does that through a reference to a
// temporary that is already gone (a stack use after scope). An exception thrown through
// boost::throw_exception (dov::kiv::throw_exception; the interface exceptions of the
// bridges) carries its own copy and keeps its type; any other standard exception keeps its
// text as std::runtime_error. Anything else is left to the caller's handler.
inline boost::exception_ptr capturedForFuture() {
    try {
        throw;
    } catch (const boost::exception_detail::clone_base& error) {
        return boost::exception_ptr(boost::shared_ptr<const boost::exception_detail::clone_base>(error.clone()));
    } catch (const std::exception& error) {
        return boost::copy_exception(std::runtime_error(error.what()));
    }
}

// A native future completed by a Python future-like object (anything with
// "add_done_callback" whose callback argument offers "result"). Needs the interpreter lock.
//
// The value is what `convert` makes of the result (it may throw to refuse it). The Python
// failure is mapped when the future completes, under the lock, exactly as a synchronous
// Python servant's failure is (throwNativeError), `observe` told of it: an interface
// exception (one of those `declared` names, when given) becomes the native interface
// exception, anything else std::runtime_error with the Python error's type and message. No
// Python object is kept in the native future, so it may be read and dropped on any thread,
// also after the interpreter has gone. A Python future dropped without completing leaves
// boost::broken_promise.
template <typename R, typename Convert>
boost::future<R> futureFromPython(pybind11::object& pyFuture, Convert convert, FailureObserver observe,
                                  DeclaredException declared = nullptr) {
    namespace py = pybind11;
    py::object addDoneCallback = pyFuture.attr("add_done_callback");
    auto promise = std::make_shared<boost::promise<R>>();
    boost::future<R> future = promise->get_future();
    py::cpp_function callback(
        [promise, convert = std::move(convert), observe = std::move(observe), declared](const py::object& done) {
            boost::exception_ptr failure;
            try {
                try {
                    R value = convert(done.attr("result")());
                    // A promise already satisfied refuses the value; that reaches the caller.
                    promise->set_value(std::move(value));
                    return;
                } catch (py::error_already_set& error) {
                    throwNativeError(error, observe, declared);
                }
            } catch (const boost::promise_already_satisfied&) {
                throw;
            } catch (...) {
                failure = capturedForFuture();
            }
            promise->set_exception(failure);
        },
        py::arg("future"));
    addDoneCallback(callback);
    return future;
}

template <typename R>
boost::future<R> futureFromPython(pybind11::object& pyFuture) {
    return futureFromPython<R>(pyFuture, [](const pybind11::object& result) { return result.template cast<R>(); }, {});
}

} // namespace dov::kiv::bindings

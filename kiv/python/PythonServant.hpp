#pragma once

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/PythonErrors.hpp>
#include <dov/kiv/bindings/pyFutToKiv.hpp>

#include <pybind11/pybind11.h>

#include <boost/thread/future.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace dov::kiv::python {

// A servant of interface Servant whose commands are the attributes of the same name of a
// Python object. The server calls it on its own threads: every command takes the
// interpreter lock for itself. The generated servant of an interface adds the commands,
// each calling call() or callAsync() with the command's name and argument.
template <typename Servant>
class PythonServant : public virtual Servant {
public:
    explicit PythonServant(pybind11::object implementation) : m_implementation(std::move(implementation)) {}

    // The last owner may be a server thread, or the process's exit: the reference is dropped
    // under the interpreter lock, or leaked once the interpreter is finalising.
    ~PythonServant() override { dov::kiv::bindings::releaseWithGil(m_implementation); }

    PythonServant(const PythonServant&) = delete;
    PythonServant& operator=(const PythonServant&) = delete;

protected:
    // A synchronous command: the reply is the str, bytes or bytearray the method returns.
    template <typename... Args>
    std::string call(const char* command, Args&&... args) const {
        dov::kiv::bindings::CallbackGil gil;
        requireInterpreter(gil);
        try {
            return invoke(command, std::forward<Args>(args)...).template cast<std::string>();
        } catch (pybind11::error_already_set& error) {
            dov::kiv::bindings::throwNativeError(error);
        }
    }

    // An asynchronous command: the method returns a future-like object whose result is the
    // reply; its failure reaches the caller as a synchronous servant's does.
    template <typename... Args>
    boost::future<std::string> callAsync(const char* command, Args&&... args) const {
        dov::kiv::bindings::CallbackGil gil;
        requireInterpreter(gil);
        try {
            pybind11::object pending = invoke(command, std::forward<Args>(args)...);
            return dov::kiv::bindings::pyFutToKiv<std::string>(pending);
        } catch (pybind11::error_already_set& error) {
            dov::kiv::bindings::throwNativeError(error);
        }
    }

private:
    // A request that arrives while the interpreter exits is refused: a thread that took the
    // interpreter lock then would be ended by the interpreter, unwinding through the server.
    static void requireInterpreter(const dov::kiv::bindings::CallbackGil& gil) {
        if (!gil) {
            throw std::runtime_error("the Python interpreter of this servant has finished");
        }
    }

    template <typename... Args>
    pybind11::object invoke(const char* command, Args&&... args) const {
        pybind11::tuple arguments = pybind11::make_tuple(std::forward<Args>(args)...);
        pybind11::object method = m_implementation.attr(command);
        return dov::kiv::bindings::callIntoPython(method, arguments);
    }

    pybind11::object m_implementation;
};

} // namespace dov::kiv::python

#pragma once

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/PythonErrors.hpp>
#include <dov/kiv/bindings/pyFutToKiv.hpp>
#include <dov/kiv/util/LogThrottle.hpp>

#include <pybind11/pybind11.h>

#include <boost/thread/future.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace dov::kiv::python {

// What the server's process learns of the failures of the Python servants of one
// interface: the caller is told the type and message of a Python exception, this log has
// its traceback. Records are held back per command and kind of failure (util::LogThrottle),
// since a caller may repeat a failing command at any rate. Shared with the servant's futures
// still pending, which report their failures after the servant may be gone.
class ServantLog {
public:
    explicit ServantLog(std::string interface)
        : m_interface(std::move(interface)), m_logger(log4cplus::Logger::getInstance("qem.kiv.python")) {}

    // A Python exception of `command`. Needs the interpreter lock.
    void failed(const char* command, const pybind11::error_already_set& error) {
        namespace bindings = dov::kiv::bindings;
        const std::string where = m_interface + "." + command;
        const char* kind = reinterpret_cast<PyTypeObject*>(error.type().ptr())->tp_name;
        if (bindings::belongsToProcess(error)) {
            m_throttle.log(m_logger, log4cplus::WARN_LOG_LEVEL, where, kind, [&] {
                return "Python servant " + where + " raised " + bindings::failureText(error) +
                       ", raised again in the main thread";
            });
            return;
        }
        m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, where, kind, [&] {
            return "Python servant " + where + " failed:\n" + bindings::failureTraceback(error);
        });
    }

    // The reply of a synchronous command, or the result of an asynchronous command's future:
    // the UTF-8 text of a str, or the bytes of a bytes or bytearray object. The reply is a
    // text, so anything else is refused here, where the fault is, naming the command, rather
    // than failing in the caller. Needs the interpreter lock.
    std::string reply(const char* command, const pybind11::handle& result) {
        PyObject* object = result.ptr();
        const char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyUnicode_Check(object)) {
            data = PyUnicode_AsUTF8AndSize(object, &size);
            if (data == nullptr) {
                refuse(command, "is a str that is not UTF-8 text (" + pendingMessage() + ")");
            }
            return std::string(data, static_cast<std::size_t>(size));
        }
        if (PyBytes_Check(object)) {
            data = PyBytes_AS_STRING(object);
            size = PyBytes_GET_SIZE(object);
        } else if (PyByteArray_Check(object)) {
            data = PyByteArray_AS_STRING(object);
            size = PyByteArray_GET_SIZE(object);
        } else {
            refuse(command, std::string("is of type ") + Py_TYPE(object)->tp_name + ", not str, bytes or bytearray");
        }
        if (PyObject* text = PyUnicode_DecodeUTF8(data, size, "strict")) {
            Py_DECREF(text);
        } else {
            refuse(command, std::string("is a ") + Py_TYPE(object)->tp_name + " object that is not UTF-8 text (" +
                                pendingMessage() + ")");
        }
        return std::string(data, static_cast<std::size_t>(size));
    }

private:
    [[noreturn]] void refuse(const char* command, const std::string& what) {
        const std::string where = m_interface + "." + command;
        const std::string text = "The reply of " + where + " " + what;
        m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, where, "reply", [&] { return text; });
        throw std::runtime_error(text);
    }

    // The Python error just raised, which is consumed.
    static std::string pendingMessage() {
        pybind11::error_already_set error;
        return dov::kiv::bindings::failureText(error);
    }

    const std::string m_interface;
    log4cplus::Logger m_logger;
    dov::kiv::util::LogThrottle m_throttle;
};

// A servant of interface Servant, whose commands declare the interface exceptions Declared,
// whose commands are the attributes of the same name of a Python object. The server calls it
// on its own threads: every command takes the interpreter lock for itself. The generated
// servant of an interface adds the commands, each calling call() or callAsync() with the
// command's name and argument.
//
// The Python object is held by the Python object of the server the servant was registered
// through (a KeptObject that it reports to the garbage collector); a request that comes once
// the collector has cleared that server is refused.
template <typename Servant, typename... Declared>
class PythonServant : public virtual Servant {
public:
    PythonServant(const pybind11::object& implementation, const char* interface)
        : m_implementation(std::make_shared<dov::kiv::bindings::KeptObject>(implementation, 1)),
          m_log(std::make_shared<ServantLog>(interface)) {}

    // The last owner may be a server thread, or the process's exit: the reference is dropped
    // under the interpreter lock, or leaked once the interpreter is finalising.
    ~PythonServant() override { m_implementation->dropAll(); }

    PythonServant(const PythonServant&) = delete;
    PythonServant& operator=(const PythonServant&) = delete;

    const std::shared_ptr<dov::kiv::bindings::KeptObject>& implementation() const { return m_implementation; }

protected:
    // A synchronous command: the reply is the str, bytes or bytearray the method returns.
    template <typename... Args>
    std::string call(const char* command, Args&&... args) const {
        dov::kiv::bindings::CallbackGil gil;
        requireInterpreter(gil);
        try {
            pybind11::object result = invoke(command, std::forward<Args>(args)...);
            return m_log->reply(command, result);
        } catch (pybind11::error_already_set& error) {
            dov::kiv::bindings::throwNativeError(error, observer(command), &declares);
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
            return dov::kiv::bindings::pyFutToKiv<std::string>(
                pending, [log = m_log, command](const pybind11::object& result) { return log->reply(command, result); },
                observer(command), &declares);
        } catch (pybind11::error_already_set& error) {
            dov::kiv::bindings::throwNativeError(error, observer(command), &declares);
        }
    }

private:
    // An interface exception of another interface (a PelkException from a VornCmds servant)
    // is no answer of this interface: the caller is told its type and description instead.
    static bool declares(const std::exception& error) {
        return (... || (dynamic_cast<const Declared*>(&error) != nullptr));
    }

    // A request that arrives while the interpreter exits is refused: a thread that took the
    // interpreter lock then would be ended by the interpreter, unwinding through the server.
    static void requireInterpreter(const dov::kiv::bindings::CallbackGil& gil) {
        if (!gil) {
            throw std::runtime_error("the Python interpreter of this servant has finished");
        }
    }

    dov::kiv::bindings::FailureObserver observer(const char* command) const {
        return [log = m_log, command](const pybind11::error_already_set& error) { log->failed(command, error); };
    }

    template <typename... Args>
    pybind11::object invoke(const char* command, Args&&... args) const {
        const pybind11::object implementation = m_implementation->get();
        if (!implementation) {
            throw std::runtime_error("the Python object of this servant was collected with its server");
        }
        pybind11::tuple arguments = pybind11::make_tuple(std::forward<Args>(args)...);
        pybind11::object method = implementation.attr(command);
        return dov::kiv::bindings::callIntoPython(method, arguments);
    }

    std::shared_ptr<dov::kiv::bindings::KeptObject> m_implementation;
    std::shared_ptr<ServantLog> m_log;
};

} // namespace dov::kiv::python

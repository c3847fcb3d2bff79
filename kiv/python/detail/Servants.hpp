#pragma once

// What a Python servant does that no interface touches (see kiv/python/PythonServant.hpp): its
// log, the reply it gives, and the call of its Python object. Compiled once, in
// kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/PythonErrors.hpp>
#include <dov/kiv/util/LogThrottle.hpp>

#include <pybind11/pybind11.h>

#include <log4cplus/logger.h>

#include <memory>
#include <string>

namespace dov::kiv::python::detail {

// What the server's process learns of the failures of the Python servants of one
// interface: the caller is told the type and message of a Python exception, this log has
// its traceback. Records are held back per command and kind of failure (util::LogThrottle),
// since a caller may repeat a failing command at any rate. Shared with the servant's futures
// still pending, which report their failures after the servant may be gone.
class KIV_PYTHON_CORE ServantLog {
public:
    explicit ServantLog(std::string interface);
    ~ServantLog();
    ServantLog(const ServantLog&) = delete;
    ServantLog& operator=(const ServantLog&) = delete;

    // A Python exception of `command`. Needs the interpreter lock.
    void failed(const char* command, const pybind11::error_already_set& error);

    // The reply of a synchronous command, or the result of an asynchronous command's future:
    // the UTF-8 text of a str, or the bytes of a bytes or bytearray object. The reply is a
    // text, so anything else is refused here, where the fault is, naming the command, rather
    // than failing in the caller. Needs the interpreter lock.
    std::string reply(const char* command, const pybind11::handle& result);

    // The observer of `command`'s failures, for as long as it is kept.
    static dov::kiv::bindings::FailureObserver observer(std::shared_ptr<ServantLog> log, const char* command);

private:
    [[noreturn]] void refuse(const char* command, const std::string& what);

    const std::string m_interface;
    log4cplus::Logger m_logger;
    dov::kiv::util::LogThrottle m_throttle;
};

// A request that arrives while the interpreter exits is refused (`entered`: the callback's
// interpreter lock was taken): a thread that took the interpreter lock then would be ended by
// the interpreter, unwinding through the server.
KIV_PYTHON_CORE void requireInterpreter(bool entered);

// Calls `command` of the servant's Python object with `arguments`; refused once the collector
// has cleared the server that held the object.
KIV_PYTHON_CORE pybind11::object invokeServant(const dov::kiv::bindings::KeptObject& implementation,
                                               const char* command, const pybind11::tuple& arguments);

} // namespace dov::kiv::python::detail

// The Python servants' log, their replies and the calls of their Python objects.
#include <kiv/python/detail/Servants.hpp>

#include <dov/kiv/bindings/FutureFromPython.hpp>
#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/util/LogThrottle.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <stdexcept>
#include <utility>

namespace dov::kiv::python::detail {

namespace {

// The Python error just raised, which is consumed.
std::string pendingMessage() {
    pybind11::error_already_set error;
    return dov::kiv::bindings::failureText(error);
}

} // namespace

// What the server's process learns of the failures of the Python servants of one
// interface: the caller is told the type and message of a Python exception, this log has
// its traceback. Records are held back per command and kind of failure (util::LogThrottle),
// since a caller may repeat a failing command at any rate. Shared with the servant's futures
// still pending, which report their failures after the servant may be gone.
class ServantLog {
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

ServantLog::ServantLog(std::string interface)
    : m_interface(std::move(interface)), m_logger(log4cplus::Logger::getInstance("qem.kiv.python")) {}

ServantLog::~ServantLog() = default;

void ServantLog::failed(const char* command, const pybind11::error_already_set& error) {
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

std::string ServantLog::reply(const char* command, const pybind11::handle& result) {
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

dov::kiv::bindings::FailureObserver ServantLog::observer(std::shared_ptr<ServantLog> log, const char* command) {
    return [log = std::move(log), command](const pybind11::error_already_set& error) { log->failed(command, error); };
}

void ServantLog::refuse(const char* command, const std::string& what) {
    const std::string where = m_interface + "." + command;
    const std::string text = "The reply of " + where + " " + what;
    m_throttle.log(m_logger, log4cplus::ERROR_LOG_LEVEL, where, "reply", [&] { return text; });
    throw std::runtime_error(text);
}

std::shared_ptr<ServantLog> servantLog(std::string interface) {
    return std::make_shared<ServantLog>(std::move(interface));
}

namespace {

// The servant's method called. A request that arrives while the interpreter exits is refused
// (`entered`: the callback's interpreter lock was taken): a thread that took the interpreter
// lock then would be ended by the interpreter, unwinding through the server.
pybind11::object invoked(const ServantCall& call, bool entered) {
    if (!entered) {
        throw std::runtime_error("the Python interpreter of this servant has finished");
    }
    const pybind11::object object = call.implementation.get();
    if (!object) {
        throw std::runtime_error("the Python object of this servant was collected with its server");
    }
    pybind11::object method = object.attr(call.command);
    return dov::kiv::bindings::callIntoPython(method, call.arguments());
}

} // namespace

std::string callServant(const ServantCall& call) {
    dov::kiv::bindings::CallbackGil gil;
    try {
        pybind11::object result = invoked(call, static_cast<bool>(gil));
        return call.log->reply(call.command, result);
    } catch (pybind11::error_already_set& error) {
        dov::kiv::bindings::throwNativeError(error, ServantLog::observer(call.log, call.command), call.declares);
    }
}

boost::future<std::string> callServantAsync(const ServantCall& call) {
    dov::kiv::bindings::CallbackGil gil;
    try {
        pybind11::object pending = invoked(call, static_cast<bool>(gil));
        return dov::kiv::bindings::futureFromPython<std::string>(
            pending,
            [log = call.log, command = call.command](const pybind11::object& result) {
                return log->reply(command, result);
            },
            ServantLog::observer(call.log, call.command), call.declares);
    } catch (pybind11::error_already_set& error) {
        dov::kiv::bindings::throwNativeError(error, ServantLog::observer(call.log, call.command), call.declares);
    }
}

} // namespace dov::kiv::python::detail

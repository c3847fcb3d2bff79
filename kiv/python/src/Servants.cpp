// The Python servants' log, their replies and the calls of their Python objects.
#include <kiv/python/detail/Servants.hpp>

#include <dov/kiv/bindings/Gil.hpp>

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

void requireInterpreter(bool entered) {
    if (!entered) {
        throw std::runtime_error("the Python interpreter of this servant has finished");
    }
}

pybind11::object invokeServant(const dov::kiv::bindings::KeptObject& implementation, const char* command,
                               const pybind11::tuple& arguments) {
    const pybind11::object object = implementation.get();
    if (!object) {
        throw std::runtime_error("the Python object of this servant was collected with its server");
    }
    pybind11::object method = object.attr(command);
    return dov::kiv::bindings::callIntoPython(method, arguments);
}

} // namespace dov::kiv::python::detail

#pragma once

// What a Python servant does that no interface touches (see kiv/python/PythonServant.hpp): its
// log, the reply it gives, and the call of its Python object with what it raises. Compiled
// once, in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/PythonErrors.hpp>

#include <pybind11/pybind11.h>

#include <boost/thread/future.hpp>

#include <functional>
#include <memory>
#include <string>

namespace dov::kiv::python::detail {

// What the server's process learns of the failures of the Python servants of one
// interface, shared by the servants of the interface and by their futures still pending.
class ServantLog;

KIV_PYTHON_CORE std::shared_ptr<ServantLog> servantLog(std::string interface);

// One command of a Python servant, as the server's thread calls it: `command` of the servant's
// Python object `implementation` (refused once the collector has cleared the server that held
// the object), with the arguments `arguments` makes once the interpreter lock is held. A Python
// exception reaches the caller as the native one (throwNativeError), an interface exception
// the interface does not declare (`declares`) with its type and description instead.
struct ServantCall {
    const dov::kiv::bindings::KeptObject& implementation;
    const std::shared_ptr<ServantLog>& log;
    const char* command;
    std::function<pybind11::tuple()> arguments;
    dov::kiv::bindings::DeclaredException declares;
};

// The synchronous and the asynchronous command (PythonServant::call(), callAsync()).
KIV_PYTHON_CORE std::string callServant(const ServantCall& call);
KIV_PYTHON_CORE boost::future<std::string> callServantAsync(const ServantCall& call);

} // namespace dov::kiv::python::detail

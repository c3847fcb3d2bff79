#pragma once

// What the Python side of command clients and servers, and of data-access clients, does that
// no interface touches: the checks of what Python gives them, the connection listeners, the
// registration of a servant. Compiled once, in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <dov/kiv/bindings/KeptObjects.hpp>

#include <dov/kiv/rr/RrEntity.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/da/DataAccessSync.hpp>

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

namespace dov::kiv::python::detail {

// A connection listener, held for the client until it goes: None and objects that cannot be
// called are refused.
KIV_PYTHON_CORE std::shared_ptr<dov::kiv::bindings::KeptObject> keptListener(const pybind11::object& listener);

// The listener as the client's thread calls it: with the interpreter lock, not once the
// interpreter is finishing or the collector has cleared the client, and with what it raises
// sent to sys.unraisablehook (as for a subscription callback), since the client's thread has
// nobody to tell.
KIV_PYTHON_CORE std::function<void(bool)> connectionListener(std::shared_ptr<dov::kiv::bindings::KeptObject> kept);

// "registerService": None is refused for the server and for the object that implements the
// service, whose every command would fail.
KIV_PYTHON_CORE void requireService(const std::shared_ptr<dov::kiv::rr::Server>& server,
                                    const pybind11::object& implementation);

// Hands `servant` to the server under the names of its interface form; from then on the server
// owns it, and the server's Python object, through which it is reached, holds its Python
// object `implementation` (ServerShare).
KIV_PYTHON_CORE void registerServant(const std::shared_ptr<dov::kiv::rr::Server>& server,
                                     const std::string& serviceName, std::shared_ptr<dov::kiv::rr::RrEntity> servant,
                                     std::shared_ptr<dov::kiv::bindings::KeptObject> implementation,
                                     const std::string& libraryName, const std::string& name);

// The data-access client behind a Python data-access object: what its "ref" returns, held
// for the call.
KIV_PYTHON_CORE std::shared_ptr<dov::kiv::rr::da::DataAccess> dataAccess(const pybind11::object& da);

} // namespace dov::kiv::python::detail

#pragma once

#include <kiv/python/Required.hpp>
#include <kiv/python/detail/Clients.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/Method.hpp>
#include <dov/kiv/bindings/QosLists.hpp>
#include <dov/kiv/bindings/rr/ClientRrEntityBaseDelegate.hpp>

#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/rr/RrEntity.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <network/uri.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

namespace dov::kiv::python {

// A submodule made the binding layer's way, with its docstring.
inline pybind11::module_ submodule(pybind11::module_& parent, const char* name, const char* doc) {
    return parent.def_submodule(name, doc);
}

// A new client of interface Client for the URI, wrapped in its Delegate; None when the
// middleware made none. Runs without the interpreter lock: creating a client waits for the
// binding to set it up; the QoS list, a Python object that another thread may change
// meanwhile, is read from a copy taken under the lock. The delegate is handed over as
// itself, not as its virtual base: the binding layer moves a unique holder into the new
// object without adjusting its pointer.
template <typename Client, typename Delegate>
std::unique_ptr<Delegate> getClient(const dov::kiv::QemFactory& factory, const std::string& uri,
                                    dov::kiv::Kiv::RrQosList qos, const dov::kiv::Kiv::Properties& properties) {
    dov::kiv::bindings::ReleasedGil released;
    std::unique_ptr<Client> client = factory.getClient<Client>(uri, qos, properties);
    if (!client) {
        return nullptr;
    }
    return std::make_unique<Delegate>(std::move(client));
}

// "staticGetClient" of a client submodule.
template <typename Client, typename Delegate>
void defStaticGetClient(pybind11::module_& m) {
    defLookup<dov::kiv::Kiv::RrQosList>(
        [&m](auto function) {
            m.def("staticGetClient", std::move(function), "Return new instance of Client Rr Entity delegate",
                  pybind11::return_value_policy::move);
        },
        &getClient<Client, Delegate>);
}

// The client class of a delegate with the operations every client has; the caller adds the
// commands. The base is virtual, so the class is registered for multiple inheritance: an
// inherited method then reaches the base part of the very object it is called on. Its objects
// take part in garbage collection with the connection listeners they hold.
template <typename Delegate>
pybind11::class_<Delegate, dov::kiv::bindings::rr::ClientRrEntityBaseDelegate>
bindClientClass(pybind11::module_& m, const char* name) {
    namespace py = pybind11;
    using dov::kiv::bindings::collectable;
    using dov::kiv::bindings::keptByValue;
    py::class_<Delegate, dov::kiv::bindings::rr::ClientRrEntityBaseDelegate> cls(m, name, py::multiple_inheritance(),
                                                                                collectable<&keptByValue<Delegate>>());
    using dov::kiv::bindings::method;
    cls.def("asyncConnect", method<Delegate, &Delegate::asyncConnect>, "Explicit connect request",
            py::keep_alive<0, 1>())
        .def("close", method<Delegate, &Delegate::close>, "Close this instance and release all resources")
        .def("registerConnectionListener",
             [](Delegate& self, const py::object& listener) { return self.registerConnectionListener(listener); },
             "Register connection listener")
        .def("getKiv", method<Delegate, &Delegate::getKiv>, "Return reference to the Kiv owning this entity")
        .def("serviceDescription", method<Delegate, &Delegate::serviceDescription>,
             "Return description of this service in XML format");
    return cls;
}

// "registerService" of a service submodule: wraps the Python object in a Servant (the Python
// servant class of the interface form Form) and hands it to the server under the form's
// trait names. The server owns the servant from then on, and the server's Python object,
// through which the servant is reached, holds the servant's Python object (ServerShare). None
// is refused: every command of its servant would fail.
template <typename Form, bool Flag, typename Servant>
void defRegisterService(pybind11::module_& m) {
    namespace py = pybind11;
    m.def("registerService",
          [](const std::shared_ptr<dov::kiv::rr::Server>& server, const std::string& serviceName,
             py::object& implementation) {
              detail::requireService(server, implementation);
              auto servant = std::make_shared<Servant>(implementation);
              std::shared_ptr<dov::kiv::bindings::KeptObject> kept = servant->implementation();
              detail::registerServant(server, serviceName, std::move(servant), std::move(kept),
                                      dov::kiv::KivTypeTraits<Form, Flag>::libraryName,
                                      dov::kiv::KivTypeTraits<Form, Flag>::name);
          },
          "Internal registration of the service");
}

} // namespace dov::kiv::python

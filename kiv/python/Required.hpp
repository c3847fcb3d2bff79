#pragma once

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <network/uri.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace dov::kiv::python {

// The object behind a native argument that Python may give as None.
template <typename T>
T& required(T* object, const char* what) {
    if (object == nullptr) {
        throw pybind11::type_error(std::string("None is not accepted as ") + what);
    }
    return *object;
}

// A lookup of the factory (of an entity, of a client), defined as two overloads through
// `def(function)`: the URI object overload first, then the str one. `get(factory, uri, qos,
// properties)` makes what is looked up; None is refused for the factory, the URI and the QoS
// list of kind Qos.
template <typename Qos, typename Def, typename Get>
void defLookup(Def def, Get get) {
    def([get](const dov::kiv::QemFactory* factory, const network::uri* uri, const Qos* qos,
              const dov::kiv::Kiv::Properties& properties) {
        return get(required(factory, "factory"), required(uri, "uri").string(), required(qos, "qos"), properties);
    });
    def([get](const dov::kiv::QemFactory* factory, const std::string& uri, const Qos* qos,
              const dov::kiv::Kiv::Properties& properties) {
        return get(required(factory, "factory"), uri, required(qos, "qos"), properties);
    });
}

} // namespace dov::kiv::python

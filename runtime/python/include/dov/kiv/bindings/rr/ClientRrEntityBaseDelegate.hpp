#pragma once

#include <dov/kiv/bindings/FutureDelegate.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>

#include <pybind11/pybind11.h>

#include <memory>

namespace dov::kiv {
class Kiv;
}

namespace dov::kiv::bindings::rr {

// What every Python command client offers beyond its interface's commands; each client
// class of an interface module derives from it virtually and owns its native client. A
// connection listener is a Python callable, which the client holds (and reports to the
// garbage collector) for the native client that calls it.
class ClientRrEntityBaseDelegate {
public:
    virtual void close() = 0;
    virtual FutureDelegate<void, void> asyncConnect() = 0;
    virtual dov::kiv::rr::ListenerRegistration registerConnectionListener(const pybind11::object& listener) = 0;
    virtual std::shared_ptr<Kiv> getKiv() const = 0;
    virtual ~ClientRrEntityBaseDelegate() = default;
};

} // namespace dov::kiv::bindings::rr

#pragma once

#include <dov/kiv/bindings/FutureDelegate.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>

#include <functional>
#include <memory>

namespace dov::kiv {
class Kiv;
}

namespace dov::kiv::bindings::rr {

// What every Python command client offers beyond its interface's commands; each client
// class of an interface module derives from it virtually and owns its native client.
class ClientRrEntityBaseDelegate {
public:
    virtual void close() = 0;
    virtual FutureDelegate<void, void> asyncConnect() = 0;
    virtual dov::kiv::rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) = 0;
    virtual std::shared_ptr<Kiv> getKiv() const = 0;
    virtual ~ClientRrEntityBaseDelegate() = default;
};

} // namespace dov::kiv::bindings::rr

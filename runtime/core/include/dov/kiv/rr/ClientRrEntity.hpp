#pragma once

#include <dov/kiv/rr/ListenerRegistration.hpp>
#include <dov/kiv/rr/RrEntity.hpp>

#include <boost/thread/future.hpp>

#include <functional>
#include <memory>

namespace dov::kiv {
class Kiv;
}

namespace dov::kiv::rr {

// What every request/reply client offers beyond its interface's commands.
class ClientRrEntity : public virtual RrEntity {
public:
    ~ClientRrEntity() override = default;

    // The middleware instance that created this client.
    virtual std::shared_ptr<Kiv> getKiv() const = 0;
    // Releases the client; further commands fail. Closing twice is harmless.
    virtual void close() = 0;
    // Becomes ready once the client is connected to its service.
    virtual boost::future<void> asyncConnect() = 0;
    // The listener is told true on connection and false on disconnection, for as long as
    // the returned handle lives; dropping the handle removes the listener (hence [[nodiscard]]).
    [[nodiscard]] virtual ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) = 0;
};

} // namespace dov::kiv::rr

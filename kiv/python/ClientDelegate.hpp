#pragma once

#include <dov/kiv/bindings/FutureDelegate.hpp>
#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/rr/ClientRrEntityBaseDelegate.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>

#include <pybind11/pybind11.h>

#include <functional>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace dov::kiv::python {

// The Python side of one command client: owns the client of interface Client (a
// synchronous or asynchronous client form) and forwards to it. The generated delegate of an
// interface adds the commands, each calling through client().
//
// The client's threads call connection listeners, which take the interpreter lock; closing
// or destroying the client waits for those threads, so both run without the lock.
template <typename Client>
class ClientDelegate : public virtual dov::kiv::bindings::rr::ClientRrEntityBaseDelegate {
public:
    explicit ClientDelegate(std::unique_ptr<Client> client) : m_client(std::move(client)) {
        if (!m_client) {
            throw std::invalid_argument("a client delegate needs a client");
        }
    }

    ~ClientDelegate() override {
        dov::kiv::bindings::ReleasedGil released;
        m_client.reset();
    }

    void close() override {
        dov::kiv::bindings::ReleasedGil released;
        m_client->close();
    }

    dov::kiv::bindings::FutureDelegate<void, void> asyncConnect() override {
        dov::kiv::bindings::ReleasedGil released;
        return dov::kiv::bindings::FutureDelegate<void, void>(m_client->asyncConnect());
    }

    dov::kiv::rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) override {
        return m_client->registerConnectionListener(reporting(listener));
    }

    std::shared_ptr<Kiv> getKiv() const override { return m_client->getKiv(); }

    std::string serviceDescription() const { return Client::serviceDescription(); }

protected:
    Client& client() const { return *m_client; }

    // An asynchronous command's future, handed to Python by unique ownership.
    static std::unique_ptr<dov::kiv::bindings::FutureDelegate<std::string, std::string>>
    wrap(boost::future<std::string>&& future) {
        return std::make_unique<dov::kiv::bindings::FutureDelegate<std::string, std::string>>(std::move(future));
    }

private:
    // A connection listener as the client's thread calls it: with the interpreter lock, not
    // once the interpreter is finishing, and with what it raises sent to sys.unraisablehook
    // (as for a subscription callback), since the client's thread has nobody to tell.
    static std::function<void(bool)> reporting(std::function<void(bool)> listener) {
        return [listener = std::move(listener)](bool connected) {
            dov::kiv::bindings::CallbackGil gil;
            if (!gil) {
                return;
            }
            try {
                listener(connected);
            } catch (pybind11::error_already_set& error) {
                error.discard_as_unraisable("connection listener");
            } catch (const std::exception& error) {
                PyErr_SetString(PyExc_RuntimeError, error.what());
                PyErr_WriteUnraisable(nullptr);
            }
        };
    }

    std::unique_ptr<Client> m_client;
};

} // namespace dov::kiv::python

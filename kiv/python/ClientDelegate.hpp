#pragma once

#include <kiv/ps/detail/ExactCopy.hpp>
#include <kiv/python/detail/Clients.hpp>

#include <dov/kiv/bindings/FutureDelegate.hpp>
#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/rr/ClientRrEntityBaseDelegate.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

namespace dov::kiv::python {

// What a command hands the client once the interpreter lock is given up, taken while it is
// held: a copy of a structure argument (None stays empty), so that other Python threads may
// change the caller's object meanwhile; other arguments are values already.
template <typename T>
std::shared_ptr<T> taken(const std::shared_ptr<T>& argument) {
    return argument ? std::shared_ptr<T>(dov::kiv::ps::detail::exactCopy(*argument)) : nullptr;
}

template <typename T>
T taken(const T& argument) {
    return argument;
}

// The Python side of one command client: owns the client of interface Client (a
// synchronous or asynchronous client form) and forwards to it. The generated delegate of an
// interface adds the commands, each calling through command() or commandAsync(). What no
// interface touches, the client's lifetime and its connection listeners among it, is the held
// client's (detail::HeldClient).
template <typename Client>
class ClientDelegate : public virtual dov::kiv::bindings::rr::ClientRrEntityBaseDelegate,
                       public dov::kiv::bindings::KeepsPythonObjects {
public:
    explicit ClientDelegate(std::unique_ptr<Client> client)
        : m_client(client.get()),
          m_held(std::shared_ptr<Client>(client.release(), dov::kiv::bindings::GilReleasingDelete<Client>())) {}

    void close() override { m_held.close(); }

    dov::kiv::bindings::FutureDelegate<void, void> asyncConnect() override {
        return dov::kiv::bindings::FutureDelegate<void, void>(m_held.asyncConnect());
    }

    dov::kiv::rr::ListenerRegistration registerConnectionListener(const pybind11::object& listener) override {
        return m_held.registerConnectionListener(listener);
    }

    dov::kiv::bindings::KeptObjects& keptObjects() override { return m_held.listeners(); }

    std::shared_ptr<Kiv> getKiv() const override { return m_held.getKiv(); }

    std::string serviceDescription() const { return Client::serviceDescription(); }

protected:
    // A synchronous command: `call(client)` waits for the reply (HeldClient::command). It owns
    // copies of the arguments (taken()).
    template <typename Call>
    std::string command(Call call) const {
        return m_held.command([client = m_client, call = std::move(call)]() { return call(*client); });
    }

    // An asynchronous command: `call(client)` returns the future of the reply, which Python
    // receives by unique ownership. The arguments are copies taken with the lock held.
    template <typename Call>
    std::unique_ptr<dov::kiv::bindings::FutureDelegate<std::string, std::string>> commandAsync(Call call) const {
        dov::kiv::bindings::ReleasedGil released;
        return std::make_unique<dov::kiv::bindings::FutureDelegate<std::string, std::string>>(call(*m_client));
    }

private:
    // The client, owned by m_held.
    Client* m_client;
    detail::HeldClient m_held;
};

} // namespace dov::kiv::python

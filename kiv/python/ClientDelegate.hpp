#pragma once

#include <kiv/ps/detail/ExactCopy.hpp>
#include <kiv/python/detail/Clients.hpp>

#include <dov/kiv/bindings/FutureDelegate.hpp>
#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/Waiting.hpp>
#include <dov/kiv/bindings/rr/ClientRrEntityBaseDelegate.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>
#include <dov/kiv/util/ReplyWait.hpp>

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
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
// interface adds the commands, each calling through command() or commandAsync().
//
// The client's threads call connection listeners, which take the interpreter lock; closing
// or destroying the client waits for those threads, so both run without the lock. A command
// under way shares the client, so that it may outlive the delegate (see command()). The
// listeners are reached through the delegate's Python object, which holds them for the
// native client until it goes (KeptObjects).
template <typename Client>
class ClientDelegate : public virtual dov::kiv::bindings::rr::ClientRrEntityBaseDelegate,
                       public dov::kiv::bindings::KeepsPythonObjects {
public:
    explicit ClientDelegate(std::unique_ptr<Client> client)
        : m_client(client.release(), dov::kiv::bindings::GilReleasingDelete<Client>()),
          m_waitsInSlices(dynamic_cast<const dov::kiv::util::WaitsThroughReplyWait*>(m_client.get()) != nullptr) {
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

    dov::kiv::rr::ListenerRegistration registerConnectionListener(const pybind11::object& listener) override {
        auto kept = detail::keptListener(listener);
        auto registration = m_client->registerConnectionListener(detail::connectionListener(kept));
        m_listeners.add(std::move(kept), 0);
        return registration;
    }

    dov::kiv::bindings::KeptObjects& keptObjects() override { return m_listeners; }

    std::shared_ptr<Kiv> getKiv() const override { return m_client->getKiv(); }

    std::string serviceDescription() const { return Client::serviceDescription(); }

protected:
    // A synchronous command: `call(client)` waits for the reply, which Ctrl-C does not wait
    // for (Waiting.hpp). It owns copies of the arguments (taken()). A client that waits through
    // the caller's way is called on the caller's thread; another is called on a helper thread
    // when the caller is the main thread, and shares the client then, since an interrupted call
    // goes on by itself after the delegate may have gone.
    template <typename Call>
    std::string command(Call call) const {
        if (m_waitsInSlices) {
            return dov::kiv::bindings::callWaitingInSlices([&]() { return call(*m_client); });
        }
        return dov::kiv::bindings::callInterruptibly(
            [client = m_client, call = std::move(call)]() { return call(*client); });
    }

    // An asynchronous command: `call(client)` returns the future of the reply, which Python
    // receives by unique ownership. The arguments are copies taken with the lock held.
    template <typename Call>
    std::unique_ptr<dov::kiv::bindings::FutureDelegate<std::string, std::string>> commandAsync(Call call) const {
        dov::kiv::bindings::ReleasedGil released;
        return std::make_unique<dov::kiv::bindings::FutureDelegate<std::string, std::string>>(call(*m_client));
    }

private:
    dov::kiv::bindings::KeptObjects m_listeners;
    std::shared_ptr<Client> m_client;
    // Whether the client's synchronous calls wait through util::ReplyWait.
    bool m_waitsInSlices;
};

} // namespace dov::kiv::python

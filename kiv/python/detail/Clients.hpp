#pragma once

// What the Python side of command clients and servers, and of data-access clients, does that
// no interface touches: the held client with its connection listeners, the checks of what
// Python gives them, the registration of a servant. Compiled once, in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <dov/kiv/bindings/KeptObjects.hpp>

#include <dov/kiv/rr/ClientRrEntity.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>
#include <dov/kiv/rr/RrEntity.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/da/DataAccessSync.hpp>

#include <pybind11/pybind11.h>

#include <boost/thread/future.hpp>

#include <functional>
#include <memory>
#include <string>

namespace dov::kiv::python::detail {

// The native client of a client delegate (kiv/python/ClientDelegate.hpp) as every client is,
// and the connection listeners the delegate's Python object holds for it until it goes
// (KeptObjects). The client's threads call the listeners, which take the interpreter lock;
// closing or destroying the client waits for those threads, so both run without the lock. A
// command under way shares the client, so that it may outlive the delegate (see command()).
class KIV_PYTHON_CORE HeldClient {
public:
    // `client` is owned from here on; none is refused.
    explicit HeldClient(std::shared_ptr<dov::kiv::rr::ClientRrEntity> client);
    ~HeldClient();
    HeldClient(const HeldClient&) = delete;
    HeldClient& operator=(const HeldClient&) = delete;

    void close();
    boost::future<void> asyncConnect();
    dov::kiv::rr::ListenerRegistration registerConnectionListener(const pybind11::object& listener);
    std::shared_ptr<dov::kiv::Kiv> getKiv() const;
    dov::kiv::bindings::KeptObjects& listeners() { return m_listeners; }

    // A synchronous command: `call` waits for the reply, which Ctrl-C does not wait for
    // (Waiting.hpp). A client that waits through the caller's way is called on the caller's
    // thread; another is called on a helper thread when the caller is the main thread, and
    // shared then, since an interrupted call goes on by itself after the delegate may have
    // gone: `call` must own what it uses but the client.
    std::string command(std::function<std::string()> call) const;

private:
    dov::kiv::bindings::KeptObjects m_listeners;
    std::shared_ptr<dov::kiv::rr::ClientRrEntity> m_client;
    // Whether the client's synchronous calls wait through util::ReplyWait.
    bool m_waitsInSlices;
};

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

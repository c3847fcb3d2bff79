#pragma once

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>

#include <dov/kiv/rr/Server.hpp>

#include <memory>
#include <utility>

namespace dov::kiv::bindings {

// The share of a server that its Python object holds, as the deleter of the object's holder:
// the server, and the Python servants registered through the object, whose references the
// object reports to the garbage collector (KeptObjects) until it goes.
//
// A server's destruction joins the threads that call its servants, and a servant written in
// Python takes the interpreter lock on those threads: the lock is given up while the share
// goes. Once the exit has given up on servants still running, the server is left as it is.
class ServerShare {
public:
    using Server = dov::kiv::rr::Server;

    // The server as its Python object holds it.
    static std::shared_ptr<Server> held(std::shared_ptr<Server> server) {
        Server* raw = server.get();
        return std::shared_ptr<Server>(raw, ServerShare(std::move(server)));
    }

    // The share of the holder of a server's Python object; null for a server held otherwise.
    static ServerShare* of(const std::shared_ptr<Server>& holder) { return std::get_deleter<ServerShare>(holder); }

    KeptObjects& servants() { return m_servants; }

    // The servants stay with the server, which other owners may keep serving: their
    // references go with them.
    void operator()(Server*) {
        m_servants.leave();
        if (InterpreterDoor::instance().abandoned()) {
            new std::shared_ptr<Server>(std::move(m_server));
            return;
        }
        ReleasedGil released;
        m_server.reset();
    }

    ServerShare(ServerShare&&) noexcept = default;

private:
    explicit ServerShare(std::shared_ptr<Server> server) : m_server(std::move(server)) {}

    std::shared_ptr<Server> m_server;
    KeptObjects m_servants;
};

} // namespace dov::kiv::bindings

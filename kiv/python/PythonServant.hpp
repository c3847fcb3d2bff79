#pragma once

#include <kiv/python/detail/Servants.hpp>

#include <dov/kiv/bindings/KeptObjects.hpp>

#include <pybind11/pybind11.h>

#include <boost/thread/future.hpp>

#include <memory>
#include <string>
#include <utility>

namespace dov::kiv::python {

// A servant of interface Servant, whose commands declare the interface exceptions Declared,
// whose commands are the attributes of the same name of a Python object. The server calls it
// on its own threads: every command takes the interpreter lock for itself. The generated
// servant of an interface adds the commands, each calling call() or callAsync() with the
// command's name and argument.
//
// The Python object is held by the Python object of the server the servant was registered
// through (a KeptObject that it reports to the garbage collector); a request that comes once
// the collector has cleared that server is refused.
template <typename Servant, typename... Declared>
class PythonServant : public virtual Servant {
public:
    PythonServant(const pybind11::object& implementation, const char* interface)
        : m_implementation(std::make_shared<dov::kiv::bindings::KeptObject>(implementation, 1)),
          m_log(detail::servantLog(interface)) {}

    // The last owner may be a server thread, or the process's exit: the reference is dropped
    // under the interpreter lock, or leaked once the interpreter is finalising.
    ~PythonServant() override { m_implementation->dropAll(); }

    PythonServant(const PythonServant&) = delete;
    PythonServant& operator=(const PythonServant&) = delete;

    const std::shared_ptr<dov::kiv::bindings::KeptObject>& implementation() const { return m_implementation; }

protected:
    // A synchronous command: the reply is the str, bytes or bytearray the method returns.
    template <typename... Args>
    std::string call(const char* command, Args&&... args) const {
        return detail::callServant(servantCall(command, std::forward<Args>(args)...));
    }

    // An asynchronous command: the method returns a future-like object whose result is the
    // reply; its failure reaches the caller as a synchronous servant's does.
    template <typename... Args>
    boost::future<std::string> callAsync(const char* command, Args&&... args) const {
        return detail::callServantAsync(servantCall(command, std::forward<Args>(args)...));
    }

private:
    // An interface exception of another interface (a PelkException from a VornCmds servant)
    // is no answer of this interface: the caller is told its type and description instead.
    static bool declares(const std::exception& error) {
        return (... || (dynamic_cast<const Declared*>(&error) != nullptr));
    }

    // The arguments are made into Python objects once the call holds the interpreter lock.
    template <typename... Args>
    detail::ServantCall servantCall(const char* command, Args&&... args) const {
        return {*m_implementation, m_log, command,
                [&args...] { return pybind11::make_tuple(std::forward<Args>(args)...); }, &declares};
    }

    std::shared_ptr<dov::kiv::bindings::KeptObject> m_implementation;
    std::shared_ptr<detail::ServantLog> m_log;
};

} // namespace dov::kiv::python

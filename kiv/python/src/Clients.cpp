// The Python side of command clients and servers, and of data-access clients, where no
// interface touches it.
#include <kiv/python/detail/Clients.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/ServerShare.hpp>
#include <dov/kiv/bindings/Waiting.hpp>

#include <dov/kiv/util/ReplyWait.hpp>

#include <exception>
#include <stdexcept>
#include <utility>

namespace dov::kiv::python::detail {

namespace {

// A connection listener, held for the client until it goes: None and objects that cannot be
// called are refused.
std::shared_ptr<dov::kiv::bindings::KeptObject> keptListener(const pybind11::object& listener) {
    if (listener.is_none() || PyCallable_Check(listener.ptr()) == 0) {
        throw pybind11::type_error(std::string("registerConnectionListener needs a callable, not ") +
                                   (listener.is_none() ? "None" : Py_TYPE(listener.ptr())->tp_name));
    }
    return std::make_shared<dov::kiv::bindings::KeptObject>(listener, 1);
}

// The listener as the client's thread calls it: with the interpreter lock, not once the
// interpreter is finishing or the collector has cleared the client, and with what it raises
// sent to sys.unraisablehook (as for a subscription callback), since the client's thread has
// nobody to tell.
std::function<void(bool)> connectionListener(std::shared_ptr<dov::kiv::bindings::KeptObject> kept) {
    auto use = std::make_shared<const dov::kiv::bindings::NativeUse>(std::move(kept));
    return [use = std::move(use)](bool connected) {
        dov::kiv::bindings::CallbackGil gil;
        if (!gil) {
            return;
        }
        const pybind11::object listener = use->kept().get();
        if (!listener) {
            return;
        }
        try {
            dov::kiv::bindings::callIntoPython(listener, pybind11::make_tuple(connected));
        } catch (pybind11::error_already_set& error) {
            error.discard_as_unraisable("connection listener");
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
            PyErr_WriteUnraisable(nullptr);
        }
    };
}

} // namespace

HeldClient::HeldClient(std::shared_ptr<dov::kiv::rr::ClientRrEntity> client)
    : m_client(std::move(client)),
      m_waitsInSlices(dynamic_cast<const dov::kiv::util::WaitsThroughReplyWait*>(m_client.get()) != nullptr) {
    if (!m_client) {
        throw std::invalid_argument("a client delegate needs a client");
    }
}

HeldClient::~HeldClient() {
    dov::kiv::bindings::ReleasedGil released;
    m_client.reset();
}

void HeldClient::close() {
    dov::kiv::bindings::ReleasedGil released;
    m_client->close();
}

boost::future<void> HeldClient::asyncConnect() {
    dov::kiv::bindings::ReleasedGil released;
    return m_client->asyncConnect();
}

dov::kiv::rr::ListenerRegistration HeldClient::registerConnectionListener(const pybind11::object& listener) {
    auto kept = keptListener(listener);
    auto registration = m_client->registerConnectionListener(connectionListener(kept));
    m_listeners.add(std::move(kept), 0);
    return registration;
}

std::shared_ptr<dov::kiv::Kiv> HeldClient::getKiv() const { return m_client->getKiv(); }

std::string HeldClient::command(std::function<std::string()> call) const {
    if (m_waitsInSlices) {
        return dov::kiv::bindings::callWaitingInSlices(call);
    }
    return dov::kiv::bindings::callInterruptibly([client = m_client, call = std::move(call)]() { return call(); });
}

void requireService(const std::shared_ptr<dov::kiv::rr::Server>& server, const pybind11::object& implementation) {
    if (!server) {
        throw pybind11::type_error("None is not accepted as server");
    }
    if (implementation.is_none()) {
        throw pybind11::type_error("registerService needs the object that implements the service, not None");
    }
}

void registerServant(const std::shared_ptr<dov::kiv::rr::Server>& server, const std::string& serviceName,
                     std::shared_ptr<dov::kiv::rr::RrEntity> servant,
                     std::shared_ptr<dov::kiv::bindings::KeptObject> implementation, const std::string& libraryName,
                     const std::string& name) {
    server->registerService(serviceName, std::move(servant), libraryName, name);
    if (auto* share = dov::kiv::bindings::ServerShare::of(server)) {
        share->servants().add(std::move(implementation), 0);
    }
}

std::shared_ptr<dov::kiv::rr::da::DataAccess> dataAccess(const pybind11::object& da) {
    auto client = da.attr("ref")().cast<std::shared_ptr<dov::kiv::rr::da::DataAccessSync>>();
    if (!client) {
        throw pybind11::type_error("the data-access object's ref() gave None");
    }
    return client;
}

} // namespace dov::kiv::python::detail

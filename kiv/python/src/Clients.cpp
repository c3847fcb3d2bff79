// The Python side of command clients and servers, and of data-access clients, where no
// interface touches it.
#include <kiv/python/detail/Clients.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/ServerShare.hpp>

#include <exception>
#include <utility>

namespace dov::kiv::python::detail {

std::shared_ptr<dov::kiv::bindings::KeptObject> keptListener(const pybind11::object& listener) {
    if (listener.is_none() || PyCallable_Check(listener.ptr()) == 0) {
        throw pybind11::type_error(std::string("registerConnectionListener needs a callable, not ") +
                                   (listener.is_none() ? "None" : Py_TYPE(listener.ptr())->tp_name));
    }
    return std::make_shared<dov::kiv::bindings::KeptObject>(listener, 1);
}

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

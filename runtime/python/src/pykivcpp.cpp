// The middleware's Python module: the Python types of the runtime that every interface
// module's signatures and conversions use. Interface modules find these classes in the one
// type registry that all modules built with this compiler and pybind11 share.

#include <dov/kiv/bindings/ClassOrInstanceFunction.hpp>
#include <dov/kiv/bindings/FutureDelegate.hpp>
#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/KivPythonExceptionObject.hpp>
#include <dov/kiv/bindings/Method.hpp>
#include <dov/kiv/bindings/QosLists.hpp>
#include <dov/kiv/bindings/ServerShare.hpp>
#include <dov/kiv/bindings/Timeout.hpp>
#include <dov/kiv/bindings/rr/ClientRrEntityBaseDelegate.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/InstanceState.hpp>
#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/rr/ListenerRegistration.hpp>
#include <dov/kiv/rr/da/DataAccessSync.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <kiv/utility/shared_vector.hpp>
#include <network/uri.hpp>

#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using dov::kiv::Kiv;
using dov::kiv::bindings::FutureBaseDelegate;
using dov::kiv::bindings::FutureDelegate;
using dov::kiv::bindings::GilReleasingPtr;
using dov::kiv::bindings::ReleasedGil;
using dov::kiv::bindings::method;

// The servants that a server's Python object holds for its server.
dov::kiv::bindings::KeptObjects* servantsOf(PyObject* self) {
    const auto value = dov::kiv::bindings::detail::madeValue<dov::kiv::rr::Server>(self);
    auto* share = value ? dov::kiv::bindings::ServerShare::of(value.holder<std::shared_ptr<dov::kiv::rr::Server>>())
                        : nullptr;
    return share != nullptr ? &share->servants() : nullptr;
}

// The Python objects of class T (held by std::shared_ptr) give the interpreter lock up while
// their holder goes: the last reference to a middleware instance may be theirs, and the
// instance ends its threads as it goes, each of which takes the interpreter lock once more
// as it ends if it ran Python code. Once the exit has given up on threads still running
// Python code, the holder is left as it is.
template <typename T>
void releaseLockWhenDropped() {
    py::detail::get_type_info(typeid(T))->dealloc = [](py::detail::value_and_holder& v_h) {
        using Holder = std::shared_ptr<T>;
        py::error_scope scope;
        if (v_h.holder_constructed()) {
            auto* held = new Holder(std::move(v_h.holder<Holder>()));
            v_h.holder<Holder>().~Holder();
            v_h.set_holder_constructed(false);
            if (!dov::kiv::bindings::InterpreterDoor::instance().abandoned()) {
                ReleasedGil released;
                delete held;
            }
        } else {
            py::detail::call_operator_delete(v_h.value_ptr<T>(), v_h.type->type_size, v_h.type->type_align);
        }
        v_h.value_ptr() = nullptr;
    };
}

std::shared_ptr<dov::kiv::rr::Server> getServer(const dov::kiv::QemFactory& factory, const std::string& uri,
                                                 const Kiv::Properties& properties) {
    std::shared_ptr<dov::kiv::rr::Server> server;
    {
        ReleasedGil released;
        server = factory.getServer(uri, properties);
    }
    return server ? dov::kiv::bindings::ServerShare::held(std::move(server)) : nullptr;
}

template <typename T>
void bindSharedVector(py::module_& m, const char* name) {
    using Vector = dov::kiv::shared_vector<const T>;
    py::class_<Vector>(m, name, "Read-only array sharing its storage with the entity it came from")
        .def(py::init([](const std::vector<T>& values) { return Vector(values.begin(), values.end()); }),
             py::arg("values"))
        .def("__len__", method<Vector, &Vector::size>)
        .def("__getitem__",
             [](const Vector& v, std::ptrdiff_t i) {
                 const auto n = static_cast<std::ptrdiff_t>(v.size());
                 if (i < 0) {
                     i += n;
                 }
                 if (i < 0 || i >= n) {
                     throw py::index_error("shared_vector index out of range");
                 }
                 return v[static_cast<std::size_t>(i)];
             })
        .def("__iter__", [](const Vector& v) { return py::make_iterator(v.begin(), v.end()); },
             py::keep_alive<0, 1>())
        .def("tolist", [](const Vector& v) { return std::vector<T>(v.begin(), v.end()); })
        // Equal to a sequence of the same values; an object that is no such sequence is for
        // Python to compare (NotImplemented), as its own sequences answer, so that `== None`
        // is False and `in` walks a list of anything.
        .def("__eq__", [](const Vector& v, const py::object& other) -> py::object {
            if (py::isinstance<Vector>(other)) {
                const auto& values = other.cast<const Vector&>();
                return py::bool_(std::equal(v.begin(), v.end(), values.begin(), values.end()));
            }
            py::detail::make_caster<std::vector<T>> values;
            if (!values.load(other, true)) {
                return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            }
            const auto& loaded = py::detail::cast_op<const std::vector<T>&>(values);
            return py::bool_(std::equal(v.begin(), v.end(), loaded.begin(), loaded.end()));
        });
}

} // namespace

PYBIND11_MODULE(pykivcpp, m) {
    m.doc() = "Python types of the Kiv middleware";
    dov::kiv::bindings::InterpreterDoor::attach();

    // Failures of the middleware; the interface exceptions of the modules derive from
    // KivException. Translators run newest first, so the kinds are registered after the root.
    auto kivException = py::register_exception<dov::kiv::KivException>(m, "KivException", PyExc_RuntimeError);
    py::register_exception<dov::kiv::TimeoutException>(m, "TimeoutException", kivException);
    py::register_exception<dov::kiv::IllegalStateException>(m, "IllegalStateException", kivException);
    py::register_exception<dov::kiv::DataEntityNullException>(m, "DataEntityNullException", kivException);
    py::register_exception<dov::kiv::HashMismatchException>(m, "HashMismatchException", kivException);
    py::register_exception<dov::kiv::UnhandledRemoteException>(m, "UnhandledRemoteException", kivException);
    py::register_exception<network::uri_syntax_error>(m, "UriSyntaxError", PyExc_ValueError);

    py::class_<network::uri>(m, "Uri")
        .def(py::init<const std::string&>(), py::arg("text"))
        .def("string", method<network::uri, &network::uri::string>)
        .def("scheme", method<network::uri, &network::uri::scheme>)
        .def("authority", method<network::uri, &network::uri::authority>)
        .def("host", method<network::uri, &network::uri::host>)
        .def("port", method<network::uri, &network::uri::port>)
        .def("path", method<network::uri, &network::uri::path>)
        .def("__str__", method<network::uri, &network::uri::string>)
        .def("__repr__", [](const network::uri& u) { return "Uri('" + u.string() + "')"; });

    using dov::kiv::bindings::collectable;
    py::class_<dov::kiv::rr::Server, std::shared_ptr<dov::kiv::rr::Server>>(m, "Server", collectable<&servantsOf>());

    py::class_<Kiv, std::shared_ptr<Kiv>>(m, "Kiv")
        .def("getDefaultProperties", method<Kiv, &Kiv::getDefaultProperties>)
        .def("binding", method<Kiv, &Kiv::binding>);
    releaseLockWhenDropped<Kiv>();

    py::class_<dov::kiv::QemFactory>(m, "QemFactory")
        .def(py::init<>())
        .def("getKiv", [](const dov::kiv::QemFactory& f, const std::string& uri) {
            ReleasedGil released;
            return f.getKiv(uri);
        }, py::arg("uri"))
        .def("getKiv", [](const dov::kiv::QemFactory& f, const network::uri& uri) {
            ReleasedGil released;
            return f.getKiv(uri.string());
        }, py::arg("uri"))
        .def("getServer", &getServer, py::arg("uri"), py::arg("properties") = Kiv::Properties{})
        .def("getServer", [](const dov::kiv::QemFactory& f, const network::uri& uri, const Kiv::Properties& p) {
            return getServer(f, uri.string(), p);
        }, py::arg("uri"), py::arg("properties") = Kiv::Properties{});

    // Quality of service: opaque lists, filled from Python and handed by reference to the
    // factories.
    py::class_<dov::kiv::ps::qos::QoS, std::shared_ptr<dov::kiv::ps::qos::QoS>>(m, "PsQoS");
    py::class_<dov::kiv::ps::qos::DurationBasedQoS, dov::kiv::ps::qos::QoS,
               std::shared_ptr<dov::kiv::ps::qos::DurationBasedQoS>>(m, "DurationBasedQoS", py::multiple_inheritance())
        .def("getDuration", method<dov::kiv::ps::qos::DurationBasedQoS, &dov::kiv::ps::qos::DurationBasedQoS::getDuration>);
    // Durations convert as the time-outs do: one too long for the clock is none.
    py::class_<dov::kiv::ps::qos::Deadline, dov::kiv::ps::qos::DurationBasedQoS,
               std::shared_ptr<dov::kiv::ps::qos::Deadline>>(m, "Deadline", py::multiple_inheritance())
        .def(py::init([](dov::kiv::bindings::Timeout duration) {
                 return std::make_shared<dov::kiv::ps::qos::Deadline>(duration.value);
             }),
             py::arg("duration"));
    py::class_<dov::kiv::ps::qos::Latency, dov::kiv::ps::qos::DurationBasedQoS,
               std::shared_ptr<dov::kiv::ps::qos::Latency>>(m, "Latency", py::multiple_inheritance())
        .def(py::init([](dov::kiv::bindings::Timeout duration) {
                 return std::make_shared<dov::kiv::ps::qos::Latency>(duration.value);
             }),
             py::arg("duration"));
    // Registered for every module (bind_vector makes the list of a type that is not bound
    // itself local to this one), so that the signatures of the interface modules name them.
    py::bind_vector<Kiv::PsQosList>(m, "PsQosList", py::module_local(false));

    py::class_<dov::kiv::rr::qos::QoS, std::shared_ptr<dov::kiv::rr::qos::QoS>>(m, "RrQoS");
    // A reply time too long for the clock is none.
    py::class_<dov::kiv::rr::qos::ReplyTime, dov::kiv::rr::qos::QoS, std::shared_ptr<dov::kiv::rr::qos::ReplyTime>>(
        m, "ReplyTime", py::multiple_inheritance())
        .def(py::init([](dov::kiv::bindings::Timeout duration) {
                 return std::make_shared<dov::kiv::rr::qos::ReplyTime>(duration.value);
             }),
             py::arg("duration"))
        .def("getDuration", method<dov::kiv::rr::qos::ReplyTime, &dov::kiv::rr::qos::ReplyTime::getDuration>);
    py::bind_vector<Kiv::RrQosList>(m, "RrQosList", py::module_local(false));

    // Publish/subscribe.
    py::enum_<dov::kiv::ps::InstanceState>(m, "InstanceState")
        .value("ALIVE", dov::kiv::ps::InstanceState::ALIVE)
        .value("NOT_ALIVE", dov::kiv::ps::InstanceState::NOT_ALIVE)
        .value("ANY", dov::kiv::ps::InstanceState::ANY);
    py::enum_<dov::kiv::ps::InstanceEvent>(m, "InstanceEvent")
        .value("NEW_INSTANCE", dov::kiv::ps::InstanceEvent::NEW_INSTANCE)
        .value("UPDATE", dov::kiv::ps::InstanceEvent::UPDATE)
        .value("NOT_ALIVE", dov::kiv::ps::InstanceEvent::NOT_ALIVE);
    // Owned alone by its Python object; closing and destruction wait for callbacks that may
    // be waiting for the interpreter lock, so both run without it. It holds its callable.
    py::class_<dov::kiv::ps::Subscription, GilReleasingPtr<dov::kiv::ps::Subscription>>(
        m, "Subscription", collectable<&dov::kiv::bindings::keptByValue<dov::kiv::ps::Subscription>>())
        .def("close", method<dov::kiv::ps::Subscription, &dov::kiv::ps::Subscription::close>, "Close the subscription",
             py::call_guard<ReleasedGil>());

    bindSharedVector<bool>(m, "SharedVectorBool");
    bindSharedVector<std::uint8_t>(m, "SharedVectorUInt8");
    bindSharedVector<std::int32_t>(m, "SharedVectorInt32");
    bindSharedVector<std::uint32_t>(m, "SharedVectorUInt32");
    bindSharedVector<float>(m, "SharedVectorFloat");
    bindSharedVector<double>(m, "SharedVectorDouble");

    // Request/reply.
    py::enum_<boost::future_status>(m, "FutureStatus")
        .value("ready", boost::future_status::ready)
        .value("timeout", boost::future_status::timeout)
        .value("deferred", boost::future_status::deferred);
    py::class_<FutureBaseDelegate>(m, "FutureBase")
        .def("valid", method<FutureBaseDelegate, &FutureBaseDelegate::valid>)
        .def("wait", method<FutureBaseDelegate, &FutureBaseDelegate::wait>)
        .def("wait_for",
             [](FutureBaseDelegate& self, dov::kiv::bindings::Timeout timeout) { return self.wait_for(timeout.value); },
             py::arg("timeout"));
    // A command's future keeps its client (pybind11::keep_alive), which the collector sees.
    py::class_<FutureDelegate<std::string, std::string>, FutureBaseDelegate>(
        m, "FutureStr", py::multiple_inheritance(), collectable<&dov::kiv::bindings::keepsNone>())
        .def("get", method<FutureDelegate<std::string, std::string>, &FutureDelegate<std::string, std::string>::get>,
             "Wait for the value and return it");
    py::class_<FutureDelegate<void, void>, FutureBaseDelegate>(m, "FutureVoid", py::multiple_inheritance(),
                                                               collectable<&dov::kiv::bindings::keepsNone>())
        .def("get", method<FutureDelegate<void, void>, &FutureDelegate<void, void>::get>, "Wait for completion");

    py::class_<dov::kiv::rr::ListenerRegistration, GilReleasingPtr<dov::kiv::rr::ListenerRegistration>>(
        m, "ListenerRegistration")
        .def("__bool__", [](const dov::kiv::rr::ListenerRegistration& r) { return static_cast<bool>(r); });

    using dov::kiv::bindings::rr::ClientRrEntityBaseDelegate;
    py::class_<ClientRrEntityBaseDelegate>(m, "ClientRrEntityBaseDelegate")
        .def("asyncConnect", method<ClientRrEntityBaseDelegate, &ClientRrEntityBaseDelegate::asyncConnect>,
             "Explicit connect request", py::keep_alive<0, 1>())
        .def("close", method<ClientRrEntityBaseDelegate, &ClientRrEntityBaseDelegate::close>,
             "Close this instance and release all resources", py::call_guard<ReleasedGil>())
        .def("registerConnectionListener",
             method<ClientRrEntityBaseDelegate, &ClientRrEntityBaseDelegate::registerConnectionListener>,
             "Register connection listener")
        .def("getKiv", method<ClientRrEntityBaseDelegate, &ClientRrEntityBaseDelegate::getKiv>,
             "Return reference to the Kiv owning this entity");

    // Data access: the data classes read and write their entities through the client that the
    // attribute "ref" of a Python data-access object returns.
    py::class_<dov::kiv::rr::da::SampleInfo>(m, "SampleInfo")
        .def(py::init<>())
        .def_readonly("valid", &dov::kiv::rr::da::SampleInfo::valid)
        .def_readonly("sequence", &dov::kiv::rr::da::SampleInfo::sequence);
    py::class_<dov::kiv::rr::da::DataAccess, std::shared_ptr<dov::kiv::rr::da::DataAccess>>(m, "DataAccess");
    py::class_<dov::kiv::rr::da::DataAccessSync, dov::kiv::rr::da::DataAccess,
               std::shared_ptr<dov::kiv::rr::da::DataAccessSync>>(m, "DataAccessSync", py::multiple_inheritance())
        .def(py::init([](const std::shared_ptr<Kiv>& kiv) {
                 if (!kiv) {
                     throw py::type_error("DataAccessSync needs a Kiv, not None");
                 }
                 return std::make_shared<dov::kiv::rr::da::DataAccessSync>(kiv);
             }),
             py::arg("kiv"))
        .def("ref",
             [](const py::object& self) {
                 if (!py::isinstance<dov::kiv::rr::da::DataAccessSync>(self)) {
                     throw py::reference_cast_error();
                 }
                 return self;
             },
             "Return this client");
    releaseLockWhenDropped<dov::kiv::rr::da::DataAccessSync>();

    // The functions of the interface exceptions' classes that answer for the class and for
    // each instance.
    using dov::kiv::bindings::ClassOrInstanceFunction;
    py::class_<ClassOrInstanceFunction>(m, "ClassOrInstanceFunction")
        .def("__get__",
             [](const ClassOrInstanceFunction& function, const py::object& instance, const py::object&) {
                 return function.get(instance);
             },
             py::arg("instance"), py::arg("owner") = py::none());

    py::class_<dov::kiv::bindings::KivPythonExceptionObjectPtr>(m, "KivPythonExceptionObjectPtr")
        .def("__bool__", [](const dov::kiv::bindings::KivPythonExceptionObjectPtr& p) { return p.ptr != nullptr; });
}

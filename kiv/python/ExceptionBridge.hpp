#pragma once

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/bindings/KivPythonExceptionObject.hpp>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace dov::kiv::python {

// Whether interface exception E carries a code beside its description.
template <typename E, typename = void>
struct HasCode : std::false_type {};
template <typename E>
struct HasCode<E, std::void_t<decltype(std::declval<const E&>().getCode())>> : std::true_type {};
template <typename E>
inline constexpr bool WithCode = HasCode<E>::value;

// The two-way bridge between an interface exception E and its Python class.
//
// Native to Python: the module's translator stores the description (and the code, when E
// has one) of every translated E in the module's bridge and raises the Python class with
// what(); Python reads them with the class's "getDesc" and "getCode", which report the
// exception translated last. The raised instance carries its own "getDesc", "getCode" and
// "_new_instance", bound to a bridge of its own values, so that a caught exception reports
// itself whatever was translated since, on this thread or another. Python to native: a
// servant hands the Python exception's arguments to the class's "_cpp_exception_factory",
// which returns a holder of a new bridge whose throw_cpp_exception() throws E with the first
// argument as description and the second as code.
//
// Lifetime: the functions attached to a class share ownership of their bridge, so a bridge
// lives exactly as long as the class that uses it, and none is deleted while a function can
// still reach it. A bridge refers to its class only weakly. The module's own bridge is never
// destroyed: its class is released by the interpreter, never after it.
template <typename E>
class ExceptionBridge : public dov::kiv::bindings::KivPythonExceptionObject,
                        public std::enable_shared_from_this<ExceptionBridge<E>> {
public:
    using Make = E (*)(const std::string& desc, std::int32_t code);

    explicit ExceptionBridge(Make make, std::string name = {}) : m_make(make), m_name(std::move(name)) {}

    void throw_cpp_exception() override { dov::kiv::throw_exception(m_make(m_desc, m_code)); }

    // Creates the Python class (named after this bridge, derived from `base`) and attaches
    // the bridge functions to it.
    pybind11::object createClass(const pybind11::handle& base) {
        pybind11::object cls = pybind11::reinterpret_steal<pybind11::object>(
            PyErr_NewException(m_name.c_str(), base.ptr(), nullptr));
        if (!cls) {
            throw pybind11::error_already_set();
        }
        m_class = pybind11::weakref(cls);
        attachMethods(cls);
        return cls;
    }

    // The translator's half: remembers what the exception being raised carries.
    void take(const E& error) {
        m_desc = error.getDesc();
        if constexpr (WithCode<E>) {
            m_code = error.getCode();
        }
    }

    // An instance of this bridge's class raised for `error`, whose functions report `error`'s
    // values: they are attributes of the instance, found before those of the class.
    pybind11::object raised(const E& error) const {
        auto own = std::make_shared<ExceptionBridge>(m_make, m_name);
        own->take(error);
        own->m_class = m_class;
        pybind11::object instance = m_class()(error.what());
        own->attachValues(instance);
        return instance;
    }

    // Python to native: a holder of a new bridge carrying the first of `args` as description
    // and, when E has a code, the second as code. Items taken are removed from a list given
    // by the caller; what cannot be read is reported on standard error and left at its
    // default, so that the servant still throws E.
    static dov::kiv::bindings::KivPythonExceptionObjectPtr cppExceptionFactory(Make make, const pybind11::object& args) {
        namespace py = pybind11;
        auto bridge = std::make_unique<ExceptionBridge>(make);
        auto* raw = bridge.get();
        dov::kiv::bindings::KivPythonExceptionObjectPtr holder(std::move(bridge));
        try {
            py::list list = py::isinstance<py::list>(args)
                                ? py::reinterpret_borrow<py::list>(args)
                                : py::reinterpret_steal<py::list>(PySequence_List(args.ptr()));
            if (!list) {
                throw py::error_already_set();
            }
            if (list.empty()) {
                return holder;
            }
            raw->m_desc = list.attr("pop")(0).template cast<std::string>();
            if constexpr (WithCode<E>) {
                if (!list.empty()) {
                    raw->m_code = list.attr("pop")(0).template cast<std::int32_t>();
                }
            }
        } catch (const py::cast_error& e) {
            std::cerr << "cpp_exception_factory for " << bridgeName() << " cast fail: " << e.what() << std::endl;
        } catch (py::error_already_set& e) {
            std::cerr << "cpp_exception_factory for " << bridgeName() << " general fail: " << e.what() << std::endl;
            PyErr_Clear();
        }
        return holder;
    }

    static const char* bridgeName();

private:
    void attachMethods(const pybind11::object& cls) {
        namespace py = pybind11;
        const Make make = m_make;
        cls.attr("_cpp_exception_factory") = py::cpp_function(
            [make](const py::object& args) { return cppExceptionFactory(make, args); },
            py::name("_cpp_exception_factory"), py::arg("args"),
            "Return container pointer for C++ exception to be thrown");
        attachValues(cls);
        // Kept for the protocol: the class's functions own its bridge, so finalising an
        // instance has nothing to release.
        cls.attr("__del__") = py::cpp_function([]() {}, py::name("__del__"));
    }

    // The functions that read this bridge's values, set on `target` (its class, or one
    // raised instance of it).
    void attachValues(const pybind11::object& target) {
        namespace py = pybind11;
        std::shared_ptr<ExceptionBridge> self = this->shared_from_this();
        target.attr("getDesc") = py::cpp_function([self]() { return py::str(self->m_desc); }, py::name("getDesc"),
                                                  "Return value of desc");
        if constexpr (WithCode<E>) {
            target.attr("getCode") = py::cpp_function([self]() { return self->m_code; }, py::name("getCode"),
                                                      "Return value of code");
        }
        target.attr("_new_instance") = py::cpp_function([self]() { return self->newInstance(); },
                                                        py::name("_new_instance"),
                                                        "Create new instance and transfer member fields to it");
    }

    pybind11::object newInstance() const {
        auto derived = std::make_shared<ExceptionBridge>(m_make, m_name);
        derived->m_desc = m_desc;
        derived->m_code = m_code;
        pybind11::object base = m_class ? m_class() : pybind11::none();
        if (base.is_none()) {
            throw std::runtime_error("the exception class of this bridge no longer exists");
        }
        return derived->createClass(base);
    }

    Make m_make;
    std::string m_name;
    std::string m_desc;
    std::int32_t m_code = 0;
    pybind11::weakref m_class;
};

} // namespace dov::kiv::python

namespace dov::kiv::python {

// The Python class of interface exception E in its module, with the module's bridge. Made
// once per process and never destroyed: the translator may raise the class as long as the
// interpreter runs, and nothing of it is released after the interpreter has finished.
template <typename E>
struct ModuleException {
    std::shared_ptr<ExceptionBridge<E>> bridge;
    pybind11::object cls;

    static ModuleException*& instance() {
        static ModuleException* made = nullptr;
        return made;
    }

    // Native to Python: E and every class derived from it become the module's class, raised
    // as an instance that reports its own description and code; the class reports those of
    // the exception translated last. Other exceptions go on to the next translator.
    static void translate(std::exception_ptr error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            ModuleException* made = instance();
            made->bridge->take(e);
            try {
                PyErr_SetObject(made->cls.ptr(), made->bridge->raised(e).ptr());
            } catch (pybind11::error_already_set&) {
                // No instance of its own (memory): the class alone, whose functions report
                // this exception until the next one is translated.
                PyErr_SetString(made->cls.ptr(), e.what());
            }
        }
    }
};

// Creates the class `name` of E in `submodule`, derived from the middleware's KivException,
// the first time in the process, and installs the translator (on every run, in front of
// those installed before). A failure before the class is set leaves nothing made, so the
// next import tries again.
template <typename E>
void installException(const pybind11::module_& middleware, pybind11::module_& submodule, const char* name,
                      typename ExceptionBridge<E>::Make make) {
    namespace py = pybind11;
    if (ModuleException<E>::instance() == nullptr) {
        py::object base = middleware.attr("KivException");
        const std::string qualified = py::str(submodule.attr("__name__")).cast<std::string>() + "." + name;
        auto bridge = std::make_shared<ExceptionBridge<E>>(make, qualified);
        if (py::hasattr(submodule, name)) {
            throw std::runtime_error(std::string("Error during initialization: multiple incompatible definitions with name \"") +
                                     name + "\"");
        }
        py::object cls = bridge->createClass(base);
        submodule.attr(name) = cls;
        ModuleException<E>::instance() = new ModuleException<E>{std::move(bridge), std::move(cls)};
    }
    py::register_exception_translator(&ModuleException<E>::translate);
}

} // namespace dov::kiv::python

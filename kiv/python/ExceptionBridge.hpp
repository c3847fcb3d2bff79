#pragma once

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/bindings/ClassOrInstanceFunction.hpp>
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
// what(); the class's "getDesc" and "getCode" report the exception translated last. An
// instance reports its own values through the same names: those it was translated with, or
// those it was made with in Python (`PelkException("text", 5)`, read from its arguments as
// the servants read them), whatever was translated since, on this thread or another; its
// str() is its description. The values a translated instance carries are plain attributes
// of the instance, so that it can be pickled like any exception. Python to native: a servant
// hands the Python exception's arguments to the class's "_cpp_exception_factory", which
// returns a holder of a new bridge whose throw_cpp_exception() throws E with the first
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

    // An instance of this bridge's class raised for `error`, carrying `error`'s values. A
    // description that is no UTF-8 text is kept as bytes, which "getDesc" then fails to
    // decode, as the class's does.
    pybind11::object raised(const E& error) const {
        namespace py = pybind11;
        py::object instance = m_class()(error.what());
        const std::string desc = error.getDesc();
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(desc.data(), static_cast<Py_ssize_t>(desc.size()), "strict"));
        if (!text) {
            PyErr_Clear();
            text = py::bytes(desc);
        }
        instance.attr(DESC) = text;
        if constexpr (WithCode<E>) {
            instance.attr(CODE) = error.getCode();
        }
        return instance;
    }

    // Python to native: a holder of a new bridge carrying the first of `args` as description
    // and, when E has a code, the second as code. Items taken are removed from a list given
    // by the caller; what cannot be read is reported on standard error and left at its
    // default, the other value still being read, so that the servant still throws E.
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
            readItem(list.attr("pop")(0), raw->m_desc);
            if constexpr (WithCode<E>) {
                if (!list.empty()) {
                    readItem(list.attr("pop")(0), raw->m_code);
                }
            }
        } catch (py::error_already_set& e) {
            std::cerr << "cpp_exception_factory for " << bridgeName() << " general fail: " << e.what() << std::endl;
            PyErr_Clear();
        }
        return holder;
    }

    static const char* bridgeName();

private:
    // The attributes of a translated instance that hold its values.
    static constexpr const char* DESC = "_desc";
    static constexpr const char* CODE = "_code";

    template <typename T>
    static void readItem(const pybind11::handle& item, T& into) {
        try {
            into = item.template cast<T>();
        } catch (const pybind11::cast_error& e) {
            std::cerr << "cpp_exception_factory for " << bridgeName() << " cast fail: " << e.what() << std::endl;
        }
    }

    // An instance's own description: the one it was translated with, or its first argument;
    // bytes are decoded as UTF-8, anything else reads as empty, as the factory reads it.
    static pybind11::object instanceDesc(const pybind11::handle& instance) {
        namespace py = pybind11;
        py::object value;
        if (py::hasattr(instance, DESC)) {
            value = instance.attr(DESC);
        } else if (py::tuple args = instance.attr("args"); !args.empty()) {
            value = args[0];
        }
        if (value && PyUnicode_Check(value.ptr())) {
            return value;
        }
        if (value && (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()))) {
            return py::str(value.cast<std::string>());
        }
        return py::str("");
    }

    // An instance's own code: the one it was translated with, or its second argument when
    // that is a 32-bit integer; 0 otherwise, as the factory reads it.
    static std::int32_t instanceCode(const pybind11::handle& instance) {
        namespace py = pybind11;
        if (py::hasattr(instance, CODE)) {
            return instance.attr(CODE).template cast<std::int32_t>();
        }
        py::tuple args = instance.attr("args");
        if (args.size() < 2) {
            return 0;
        }
        try {
            return args[1].template cast<std::int32_t>();
        } catch (const pybind11::cast_error&) {
            return 0;
        }
    }

    // `forClass` answers for the class, `forInstance` for one instance of it.
    template <typename ForClass, typename ForInstance>
    static void attach(const pybind11::object& cls, const char* name, const char* doc, ForClass forClass,
                       ForInstance forInstance) {
        namespace py = pybind11;
        dov::kiv::bindings::ClassOrInstanceFunction function;
        if constexpr (!std::is_same_v<ForClass, std::nullptr_t>) {
            function.forClass = py::cpp_function(std::move(forClass), py::name(name), doc);
        }
        function.forInstance = py::cpp_function(std::move(forInstance), py::name(name), py::arg("self"), doc);
        cls.attr(name) = py::cast(std::move(function));
    }

    void attachMethods(const pybind11::object& cls) {
        namespace py = pybind11;
        const Make make = m_make;
        cls.attr("_cpp_exception_factory") = py::cpp_function(
            [make](const py::object& args) { return cppExceptionFactory(make, args); },
            py::name("_cpp_exception_factory"), py::arg("args"),
            "Return container pointer for C++ exception to be thrown");
        std::shared_ptr<ExceptionBridge> self = this->shared_from_this();
        attach(cls, "getDesc", "Return value of desc", [self]() { return py::str(self->m_desc); },
               [](const py::object& instance) { return instanceDesc(instance); });
        if constexpr (WithCode<E>) {
            attach(cls, "getCode", "Return value of code", [self]() { return self->m_code; },
                   [](const py::object& instance) { return instanceCode(instance); });
        }
        attach(cls, "_new_instance", "Create new instance and transfer member fields to it",
               [self]() { return self->newInstance(self->m_desc, self->m_code); },
               [self](const py::object& instance) {
                   std::string desc;
                   try {
                       desc = instanceDesc(instance).template cast<std::string>();
                   } catch (const py::cast_error&) {
                       // A description with a lone surrogate has no UTF-8 form.
                   }
                   return self->newInstance(desc, WithCode<E> ? instanceCode(instance) : 0);
               });
        attach(cls, "__str__", nullptr, nullptr, [](const py::object& instance) { return instanceDesc(instance); });
        // Kept for the protocol: the class's functions own its bridge, so finalising an
        // instance has nothing to release.
        cls.attr("__del__") = py::cpp_function([]() {}, py::name("__del__"));
    }

    pybind11::object newInstance(const std::string& desc, std::int32_t code) const {
        auto derived = std::make_shared<ExceptionBridge>(m_make, m_name);
        derived->m_desc = desc;
        derived->m_code = code;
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
                PyErr_Clear();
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

// The bridges between the interface exceptions and their Python classes: the class and its
// functions, the instances raised for a native exception, and the holders a servant's Python
// exception becomes on its way back to native code.
#include <kiv/python/detail/ExceptionBridge.hpp>

#include <dov/kiv/bindings/ClassOrInstanceFunction.hpp>
#include <dov/kiv/bindings/KivPythonExceptionObject.hpp>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace dov::kiv::python::detail {

namespace {

namespace py = pybind11;

// The bridge of one class (see kiv/python/ExceptionBridge.hpp): what the class and its
// functions report, and what a servant's Python exception of the class throws natively.
class Bridge : public dov::kiv::bindings::KivPythonExceptionObject, public std::enable_shared_from_this<Bridge> {
public:
    Bridge(std::shared_ptr<const ExceptionKind> kind, std::string name)
        : m_kind(std::move(kind)), m_name(std::move(name)) {}

    void throw_cpp_exception() override { m_kind->raise(m_desc, m_code); }

    // Creates the Python class (named after this bridge, derived from `base`) and attaches
    // the bridge functions to it.
    py::object createClass(const py::handle& base) {
        py::object cls = py::reinterpret_steal<py::object>(PyErr_NewException(m_name.c_str(), base.ptr(), nullptr));
        if (!cls) {
            throw py::error_already_set();
        }
        m_class = py::weakref(cls);
        attachMethods(cls);
        return cls;
    }

    // The translator's half: remembers what the exception being raised carries.
    void take(const std::string& desc, std::int32_t code) {
        m_desc = desc;
        if (m_kind->withCode) {
            m_code = code;
        }
    }

    // An instance of this bridge's class raised for an exception, carrying its values. A
    // description that is no UTF-8 text is kept as bytes, which "getDesc" then fails to
    // decode, as the class's does.
    py::object raised(const char* what, const std::string& desc, std::int32_t code) const {
        py::object instance = m_class()(what);
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(desc.data(), static_cast<Py_ssize_t>(desc.size()), "strict"));
        if (!text) {
            PyErr_Clear();
            text = py::bytes(desc);
        }
        instance.attr(DESC) = text;
        if (m_kind->withCode) {
            instance.attr(CODE) = code;
        }
        return instance;
    }

    // Python to native: a holder of a new bridge carrying the first of `args` as description
    // and, when the exception has a code, the second as code. Items taken are removed from a
    // list given by the caller; what cannot be read is reported on standard error and left at
    // its default, the other value still being read, so that the servant still throws.
    static dov::kiv::bindings::KivPythonExceptionObjectPtr cppExceptionFactory(
        const std::shared_ptr<const ExceptionKind>& kind, const py::object& args) {
        auto bridge = std::make_unique<Bridge>(kind, std::string());
        auto* raw = bridge.get();
        dov::kiv::bindings::KivPythonExceptionObjectPtr holder(std::move(bridge));
        try {
            py::list list = py::isinstance<py::list>(args) ? py::reinterpret_borrow<py::list>(args)
                                                           : py::reinterpret_steal<py::list>(PySequence_List(args.ptr()));
            if (!list) {
                throw py::error_already_set();
            }
            if (list.empty()) {
                return holder;
            }
            raw->readItem(list.attr("pop")(0), raw->m_desc);
            if (kind->withCode && !list.empty()) {
                raw->readItem(list.attr("pop")(0), raw->m_code);
            }
        } catch (py::error_already_set& e) {
            std::cerr << "cpp_exception_factory for " << kind->bridgeName << " general fail: " << e.what() << std::endl;
            PyErr_Clear();
        }
        return holder;
    }

private:
    // The attributes of a translated instance that hold its values.
    static constexpr const char* DESC = "_desc";
    static constexpr const char* CODE = "_code";

    template <typename T>
    void readItem(const py::handle& item, T& into) const {
        try {
            into = item.template cast<T>();
        } catch (const py::cast_error& e) {
            std::cerr << "cpp_exception_factory for " << m_kind->bridgeName << " cast fail: " << e.what() << std::endl;
        }
    }

    // An instance's own description: the one it was translated with, or its first argument;
    // bytes are decoded as UTF-8, anything else reads as empty, as the factory reads it.
    static py::object instanceDesc(const py::handle& instance) {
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
    static std::int32_t instanceCode(const py::handle& instance) {
        if (py::hasattr(instance, CODE)) {
            return instance.attr(CODE).template cast<std::int32_t>();
        }
        py::tuple args = instance.attr("args");
        if (args.size() < 2) {
            return 0;
        }
        try {
            return args[1].template cast<std::int32_t>();
        } catch (const py::cast_error&) {
            return 0;
        }
    }

    // `forClass` answers for the class, `forInstance` for one instance of it.
    template <typename ForClass, typename ForInstance>
    static void attach(const py::object& cls, const char* name, const char* doc, ForClass forClass,
                       ForInstance forInstance) {
        dov::kiv::bindings::ClassOrInstanceFunction function;
        if constexpr (!std::is_same_v<ForClass, std::nullptr_t>) {
            function.forClass = py::cpp_function(std::move(forClass), py::name(name), doc);
        }
        function.forInstance = py::cpp_function(std::move(forInstance), py::name(name), py::arg("self"), doc);
        cls.attr(name) = py::cast(std::move(function));
    }

    void attachMethods(const py::object& cls) {
        std::shared_ptr<const ExceptionKind> kind = m_kind;
        cls.attr("_cpp_exception_factory") = py::cpp_function(
            [kind](const py::object& args) { return cppExceptionFactory(kind, args); },
            py::name("_cpp_exception_factory"), py::arg("args"),
            "Return container pointer for C++ exception to be thrown");
        std::shared_ptr<Bridge> self = shared_from_this();
        attach(cls, "getDesc", "Return value of desc", [self]() { return py::str(self->m_desc); },
               [](const py::object& instance) { return instanceDesc(instance); });
        if (m_kind->withCode) {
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
                   return self->newInstance(desc, self->m_kind->withCode ? instanceCode(instance) : 0);
               });
        attach(cls, "__str__", nullptr, nullptr, [](const py::object& instance) { return instanceDesc(instance); });
        // Kept for the protocol: the class's functions own its bridge, so finalising an
        // instance has nothing to release.
        cls.attr("__del__") = py::cpp_function([]() {}, py::name("__del__"));
    }

    py::object newInstance(const std::string& desc, std::int32_t code) const {
        auto derived = std::make_shared<Bridge>(m_kind, m_name);
        derived->m_desc = desc;
        derived->m_code = code;
        py::object base = m_class ? m_class() : py::none();
        if (base.is_none()) {
            throw std::runtime_error("the exception class of this bridge no longer exists");
        }
        return derived->createClass(base);
    }

    std::shared_ptr<const ExceptionKind> m_kind;
    std::string m_name;
    std::string m_desc;
    std::int32_t m_code = 0;
    py::weakref m_class;
};

} // namespace

class ModuleException {
public:
    std::shared_ptr<Bridge> bridge;
    py::object cls;
};

ModuleException& installClass(const py::module_& middleware, py::module_& submodule, const char* name,
                              ExceptionKind kind) {
    py::object base = middleware.attr("KivException");
    const std::string qualified = py::str(submodule.attr("__name__")).cast<std::string>() + "." + name;
    auto bridge = std::make_shared<Bridge>(std::make_shared<const ExceptionKind>(std::move(kind)), qualified);
    if (py::hasattr(submodule, name)) {
        throw std::runtime_error(std::string("Error during initialization: multiple incompatible definitions with name \"") +
                                 name + "\"");
    }
    py::object cls = bridge->createClass(base);
    submodule.attr(name) = cls;
    return *new ModuleException{std::move(bridge), std::move(cls)};
}

void raiseTranslated(ModuleException& made, const char* what, const std::string& desc, std::int32_t code) {
    made.bridge->take(desc, code);
    try {
        PyErr_SetObject(made.cls.ptr(), made.bridge->raised(what, desc, code).ptr());
    } catch (py::error_already_set&) {
        // No instance of its own (memory): the class alone, whose functions report this
        // exception until the next one is translated.
        PyErr_Clear();
        PyErr_SetString(made.cls.ptr(), what);
    }
}

} // namespace dov::kiv::python::detail

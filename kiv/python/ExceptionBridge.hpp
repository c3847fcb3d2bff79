#pragma once

#include <kiv/python/detail/ExceptionBridge.hpp>

#include <dov/kiv/KivException.hpp>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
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
//
// All of it but catching and throwing E is compiled once (detail/ExceptionBridge.hpp); the
// generated module names the bridge of each of its exceptions.
template <typename E>
struct ExceptionBridge {
    using Make = E (*)(const std::string& desc, std::int32_t code);

    static const char* bridgeName();
};

// The module's class of E: E and every class derived from it become that class. Other
// exceptions go on to the next translator.
template <typename E>
struct ModuleException {
    static detail::ModuleException*& instance() {
        static detail::ModuleException* made = nullptr;
        return made;
    }

    static void translate(std::exception_ptr error) {
        if (!error) {
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            std::int32_t code = 0;
            if constexpr (WithCode<E>) {
                code = e.getCode();
            }
            detail::raiseTranslated(*instance(), e.what(), e.getDesc(), code);
        }
    }
};

// Creates the class `name` of E in `submodule`, derived from the middleware's KivException,
// the first time in the process, and installs the translator (on every run, in front of
// those installed before).
template <typename E>
void installException(const pybind11::module_& middleware, pybind11::module_& submodule, const char* name,
                      typename ExceptionBridge<E>::Make make) {
    if (ModuleException<E>::instance() == nullptr) {
        detail::ExceptionKind kind;
        kind.raise = [make](const std::string& desc, std::int32_t code) {
            dov::kiv::throw_exception(make(desc, code));
        };
        kind.withCode = WithCode<E>;
        kind.bridgeName = ExceptionBridge<E>::bridgeName();
        ModuleException<E>::instance() = &detail::installClass(middleware, submodule, name, std::move(kind));
    }
    pybind11::register_exception_translator(&ModuleException<E>::translate);
}

} // namespace dov::kiv::python

#pragma once

// The two-way bridge between an interface exception and its Python class (see
// kiv/python/ExceptionBridge.hpp), which touches the exception's type only to catch and throw
// it. Compiled once, in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>

namespace dov::kiv::python::detail {

// What the bridge knows of one interface exception: how it is thrown with a description and
// a code, whether it carries a code beside its description, and the name its bridge reports
// on standard error.
struct KIV_PYTHON_CORE ExceptionKind {
    std::function<void(const std::string& desc, std::int32_t code)> raise;
    bool withCode = false;
    const char* bridgeName = "";
};

// The Python class of one interface exception in its module, with the module's bridge. Made
// once per process and never destroyed: the translator may raise the class as long as the
// interpreter runs, and nothing of it is released after the interpreter has finished.
class ModuleException;

// Creates the class `name` of the exception in `submodule`, derived from the middleware's
// KivException. A failure before the class is set leaves nothing made, so the next import
// tries again.
KIV_PYTHON_CORE ModuleException& installClass(const pybind11::module_& middleware, pybind11::module_& submodule,
                                              const char* name, ExceptionKind kind);

// Native to Python: raises the module's class as an instance that reports the exception's own
// description and code (`code` is ignored for an exception without one); the class reports
// those of the exception translated last.
KIV_PYTHON_CORE void raiseTranslated(ModuleException& made, const char* what, const std::string& desc,
                                     std::int32_t code);

} // namespace dov::kiv::python::detail

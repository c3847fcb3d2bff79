#pragma once

#include <pybind11/pybind11.h>

namespace dov::kiv::bindings {

// A function attribute of a class that answers for the class when it is looked up through
// the class, and for the instance when it is looked up through an instance: looked up
// through the class it is `forClass`, called without arguments (or `forInstance` itself when
// there is none); through an instance it is `forInstance` bound to that instance. Its Python
// class, registered by pykivcpp, is a descriptor.
struct ClassOrInstanceFunction {
    pybind11::object forClass;
    pybind11::object forInstance;

    pybind11::object get(const pybind11::handle& instance) const {
        if (instance.is_none()) {
            return forClass ? forClass : forInstance;
        }
        auto bound = pybind11::reinterpret_steal<pybind11::object>(PyMethod_New(forInstance.ptr(), instance.ptr()));
        if (!bound) {
            throw pybind11::error_already_set();
        }
        return bound;
    }
};

} // namespace dov::kiv::bindings

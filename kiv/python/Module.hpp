#pragma once

#include <kiv/python/detail/Attach.hpp>

#include <dov/kiv/bindings/Gil.hpp>

namespace dov::kiv::python {

// Attaches the initialising module, and the compiled core it links, to the process's
// interpreter door (InterpreterDoor): each library of the process reaches the door through
// its own attachment, and neither may pass it before. Called first as a module initialises,
// with the interpreter lock.
inline void attachModule() {
    dov::kiv::bindings::InterpreterDoor::attach();
    detail::attachCore();
}

} // namespace dov::kiv::python

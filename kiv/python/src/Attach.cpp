/*
 * Attaches the core's own copy of the interpreter door, which hidden symbols keep separate from
 * each module's.
 */
#include <kiv/python/detail/Attach.hpp>

#include <dov/kiv/bindings/Gil.hpp>

namespace dov::kiv::python::detail {

void attachCore() { dov::kiv::bindings::InterpreterDoor::attach(); }

} // namespace dov::kiv::python::detail

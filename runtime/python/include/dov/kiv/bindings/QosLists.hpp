#pragma once

// The QoS lists cross the Python boundary as opaque objects of the middleware's module, so
// that every module that includes this header sees the same Python type for them and a list
// passed to a factory is the very vector the caller filled.
#include <dov/kiv/Kiv.hpp>

#include <pybind11/pybind11.h>

PYBIND11_MAKE_OPAQUE(dov::kiv::Kiv::PsQosList)
PYBIND11_MAKE_OPAQUE(dov::kiv::Kiv::RrQosList)

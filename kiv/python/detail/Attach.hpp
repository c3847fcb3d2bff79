#pragma once

#include <kiv/python/detail/Export.hpp>

namespace dov::kiv::python::detail {

// Attaches kiv-python-core to the process's interpreter door (see attachModule). With the
// interpreter lock.
KIV_PYTHON_CORE void attachCore();

} // namespace dov::kiv::python::detail

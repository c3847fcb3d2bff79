#pragma once

#include <string>

namespace dov::kiv::util {

// A random (version 4) UUID in its canonical text form; distinct on every call.
std::string newUUID();

} // namespace dov::kiv::util

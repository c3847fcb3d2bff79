#pragma once

#include <dov/kiv/Kiv.hpp>

#include <string>

namespace dov::kiv::util {

// The property as a number; defaultValue when the key is absent, and also, with a WARN on
// "qem.kiv.common" naming the key, when its value is not a whole number.
long getLongProperty(const Kiv::Properties& properties, const std::string& key, long defaultValue);

// "true"/"1"/"yes"/"on" and "false"/"0"/"no"/"off", in any case; defaultValue when the key is
// absent. Any other value is a KivException naming the key.
bool getKivBoolProperty(const Kiv::Properties& properties, const std::string& key, bool defaultValue);

} // namespace dov::kiv::util

#pragma once

#include <string>

namespace dov::kiv::util {

// Lower-case hexadecimal text of the bytes, two digits per byte, no separators.
std::string hexStr(const std::string& bytes);
std::string hexStr(const void* data, std::size_t size);

} // namespace dov::kiv::util

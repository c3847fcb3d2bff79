#pragma once

#include <cstddef>
#include <string>

namespace dov::kiv::util {

// Lower-case hexadecimal text of the bytes, two digits per byte, no separators.
std::string hexStr(const std::string& bytes);
std::string hexStr(const void* data, std::size_t size);
// Short printable form of bytes for the log: the first of them in hex and the length. Bytes of
// unknown origin (a peer's frame) may be any number.
std::string hexPreview(const std::string& bytes);
std::string hexPreview(const void* data, std::size_t size);

} // namespace dov::kiv::util

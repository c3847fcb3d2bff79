#pragma once

#include <cstdint>
#include <string>

namespace dov::kiv::util {

// 32-bit FNV-1a of the name's bytes: the same in every process and on every host.
uint32_t topicNameHash(const std::string& name);

} // namespace dov::kiv::util

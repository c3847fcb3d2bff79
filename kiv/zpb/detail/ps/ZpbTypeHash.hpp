#pragma once

#include <cstdint>

namespace dov::kiv::zpb::detail::ps {

// The constant that identifies topic type T in the header of every zpb message; publishers
// write it and subscribers compare it with their own. Each binding library specialises it
// for its types, with `static constexpr uint32_t value`.
template <typename T>
struct ZpbTypeHash;

} // namespace dov::kiv::zpb::detail::ps

#pragma once

#include <cstdint>

namespace dov::kiv::zpb::detail::rr {

// What the request/reply templates need to know of a command interface beyond its types.
// The binding specialises it for each interface form it serves, with
//   static constexpr uint32_t typeHash;   // written into every request header and checked
//   static constexpr const char* name;    // the interface name, for spans
template <typename Interface>
struct ZpbServiceTraits;

} // namespace dov::kiv::zpb::detail::rr

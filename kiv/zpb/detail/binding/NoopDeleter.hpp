#pragma once

namespace dov::kiv::zpb::detail::binding {

// Deleter of shared pointers that refer to storage owned elsewhere (a sub-message inside its
// parent, the element buffer of a repeated field): releasing the pointer leaves it alone.
template <typename Pointer>
struct NoopDeleter {
    void operator()(Pointer) const noexcept {}
};

} // namespace dov::kiv::zpb::detail::binding

/*
 * Holds one callback count per thread, starting at zero, for CallbackScope.
 */
#include "CallbackScope.hpp"

namespace dov::kiv::dds::detail::ps {

int& CallbackScope::depth() noexcept {
    static thread_local int callbacks = 0;
    return callbacks;
}

} // namespace dov::kiv::dds::detail::ps

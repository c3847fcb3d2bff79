/*
 * Copies values over the elements of a fixed-size array, and throws before touching them when the
 * count differs from the array's size.
 */
#include <kiv/dds/detail/binding/FixedSequence.hpp>

#include <cstring>
#include <stdexcept>

namespace dov::kiv::dds::detail::binding {

void assignFixedArray(void* first, const void* values, std::size_t size, std::size_t count, std::size_t elementSize) {
    // Assigning an array to itself returns before even the size check.
    if (values == first) {
        return;
    }
    if (size != count) {
        throw std::out_of_range("invalid size for fixed size array");
    }
    std::memmove(first, values, count * elementSize);
}

} // namespace dov::kiv::dds::detail::binding

#pragma once

#include <kiv/utility/shared_vector.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace dov::kiv::dds::detail::binding {

// Copies `size` elements of `elementSize` octets from `values` to `first`, the first of an
// array member of `count` elements, refused with std::out_of_range unless the sizes agree. A
// vector that starts at the member's own first element is the member itself: nothing to do,
// whatever its size says.
void assignFixedArray(void* first, const void* values, std::size_t size, std::size_t count, std::size_t elementSize);

// Deleter of storage that belongs to someone else.
template <typename T>
struct NoDeleter {
    void operator()(T*) const noexcept {}
};

// Writes a fixed-size array member of a sample in place, so that every view of it shows the
// values written.
template <typename T, typename Array, std::size_t N>
class NoCopyFixedSequence {
    static_assert(std::is_trivially_copyable_v<T>, "array members hold basic values");

public:
    NoCopyFixedSequence() noexcept = default;
    explicit NoCopyFixedSequence(T* first) noexcept : m_first(first) {}

    // Copies exactly N elements into the member.
    void assign(const dov::kiv::shared_vector<const T>& values) {
        assignFixedArray(m_first, values.data(), values.size(), N, sizeof(T));
    }

protected:
    T* m_first = nullptr;
};

// The member binding of a fixed-size array: its writer and one prebuilt view of its elements,
// copied out by the getter without copying an element. The view shares `owner`, what keeps
// the sample alive (nothing, for a sample viewed without ownership).
template <typename T, typename Array, std::size_t N>
class NoCopyFixedSequenceGetter : public NoCopyFixedSequence<T, Array, N> {
public:
    NoCopyFixedSequenceGetter() noexcept = default;

    template <typename Owner>
    NoCopyFixedSequenceGetter(const std::shared_ptr<Owner>& owner, Array& array)
        : NoCopyFixedSequence<T, Array, N>(array.data()),
          m_view(std::shared_ptr<const T>(owner, array.data()), 0, N, N) {}

    // An empty binding when there is no sample (an entity over an empty holder).
    template <typename S>
    static NoCopyFixedSequenceGetter bind(const std::shared_ptr<S>& sample, Array S::*member) {
        return sample ? NoCopyFixedSequenceGetter(sample, (*sample).*member) : NoCopyFixedSequenceGetter();
    }

    dov::kiv::shared_vector<const T> view() const { return m_view; }

private:
    dov::kiv::shared_vector<const T> m_view;
};

} // namespace dov::kiv::dds::detail::binding

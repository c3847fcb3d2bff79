#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace dov::kiv {

// A view of `size()` contiguous elements of a buffer held through a shared control block.
// Copying a vector shares the buffer and copies no element; the buffer's deleter decides
// whether the last copy frees it, so a binding can hand out views straight into an entity's
// own storage (with a deleter that does nothing) without copying or owning it.
//
// Array members of the data classes use shared_vector<const T>. A writable vector turns
// into a read-only one by freezing, which moves the storage and so is only allowed while no
// other vector shares it.
template <typename T>
class shared_vector {
public:
    using element_type = T;
    using value_type = std::remove_cv_t<T>;
    using size_type = std::size_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using iterator = T*;
    using const_iterator = const T*;

    shared_vector() noexcept = default;

    // A view of elements [offset, offset + count) of a buffer that holds `total` elements.
    // A null buffer gives an empty vector.
    shared_vector(std::shared_ptr<T> storage, size_type offset, size_type count, size_type total)
        : m_storage(std::move(storage)), m_offset(offset), m_count(count), m_total(total) {
        assert(m_count <= m_total);
        if (!m_storage) {
            m_offset = m_count = m_total = 0;
        }
    }

    // A new buffer of `count` value-initialised elements, owned by the vector.
    explicit shared_vector(size_type count) : shared_vector(allocate(count), 0, count, count) {}

    // A new buffer holding copies of the given elements.
    shared_vector(std::initializer_list<value_type> values)
        : shared_vector(values.begin(), values.end()) {}

    template <typename InputIt,
              typename = std::enable_if_t<std::is_base_of_v<
                  std::input_iterator_tag, typename std::iterator_traits<InputIt>::iterator_category>>>
    shared_vector(InputIt first, InputIt last) {
        const auto count = static_cast<size_type>(std::distance(first, last));
        auto buffer = allocate(count);
        if (count != 0) {
            std::copy(first, last, const_cast<value_type*>(buffer.get()));
        }
        *this = shared_vector(std::move(buffer), 0, count, count);
    }

    // Freezes a writable vector into a read-only one; see freeze().
    template <typename U = T, typename = std::enable_if_t<std::is_const_v<U>>>
    shared_vector(shared_vector<value_type>&& mutableVector)
        : shared_vector(freeze(std::move(mutableVector))) {}

    size_type size() const noexcept { return m_count; }
    bool empty() const noexcept { return m_count == 0; }
    // Index of the first viewed element in the buffer, and the buffer's element count.
    size_type offset() const noexcept { return m_offset; }
    size_type total() const noexcept { return m_total; }

    // The first viewed element (the buffer's start advanced by the offset).
    T* data() const noexcept { return m_storage ? m_storage.get() + m_offset : nullptr; }
    T* begin() const noexcept { return data(); }
    T* end() const noexcept { return data() + m_count; }
    T& operator[](size_type i) const noexcept { return data()[i]; }
    T& at(size_type i) const {
        if (i >= m_count) {
            throw std::out_of_range("shared_vector index out of range");
        }
        return data()[i];
    }

    const std::shared_ptr<T>& storage() const noexcept { return m_storage; }
    long use_count() const noexcept { return m_storage.use_count(); }

private:
    template <typename U>
    friend class shared_vector;
    template <typename U>
    friend shared_vector<const U> freeze(shared_vector<U>&& v);

    static std::shared_ptr<T> allocate(size_type count) {
        if (count == 0) {
            return {};
        }
        return std::shared_ptr<T>(new value_type[count](), std::default_delete<value_type[]>());
    }

    std::shared_ptr<T> m_storage;
    size_type m_offset = 0;
    size_type m_count = 0;
    size_type m_total = 0;
};

// Turns a writable vector into a read-only one over the same buffer without copying. The
// source is left empty. Throws std::runtime_error when another vector shares the buffer,
// since that one could still change the elements behind the read-only view.
template <typename U>
shared_vector<const U> freeze(shared_vector<U>&& v) {
    static_assert(!std::is_const_v<U>, "the vector is read-only already");
    if (v.m_storage.use_count() > 1) {
        throw std::runtime_error("Can't freeze non-unique vector");
    }
    shared_vector<const U> frozen(std::shared_ptr<const U>(std::move(v.m_storage)), v.m_offset,
                                  v.m_count, v.m_total);
    v.m_offset = v.m_count = v.m_total = 0;
    return frozen;
}

// Element-wise comparison; the buffers may differ.
template <typename T, typename U>
bool operator==(const shared_vector<T>& a, const shared_vector<U>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

template <typename T, typename U>
bool operator!=(const shared_vector<T>& a, const shared_vector<U>& b) {
    return !(a == b);
}

} // namespace dov::kiv

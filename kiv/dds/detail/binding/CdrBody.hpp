#pragma once

// The body of a DDS payload, the octets after the encapsulation header, written, counted and
// read in place: the members of a sample in the CDR layout of its appendable type, plain under
// XCDR version 1, delimited (a DHEADER before the members of every structure) under version 2.
// Offsets, and so alignment, count from the first octet of the body. The layout of each type
// (its members in order) comes from the generated code; how each kind of member lies on the
// wire is here, once for writing and counting and once for reading, with the checks it shares
// with the Fast CDR functions in CdrRules.hpp.

#include <kiv/dds/detail/binding/CdrRules.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace dov::kiv::dds::detail::binding {

/// The members of a sample type in their order on the wire: the generated code specialises it
/// for every type with `static void forEach(S& sample, Stream& stream)`, which hands each
/// member (of a const or a mutable sample) to `stream(member)`.
template <typename Sample>
struct CdrLayout;

namespace cdr_body {

/// Under XCDR version 2 nothing is aligned beyond 4 octets; under version 1 a value is aligned
/// to its own size.
constexpr std::size_t alignment(std::size_t size, bool xcdr2) noexcept {
    return xcdr2 && size > 4 ? 4 : size;
}

/// The octets from `offset` to the next multiple of `align`, a power of two.
inline std::size_t padding(std::size_t offset, std::size_t align) noexcept {
    return (align - offset % align) & (align - 1);
}

template <std::size_t Size>
struct Bits;
template <>
struct Bits<2> {
    using type = uint16_t;
    static type swap(type v) noexcept { return __builtin_bswap16(v); }
};
template <>
struct Bits<4> {
    using type = uint32_t;
    static type swap(type v) noexcept { return __builtin_bswap32(v); }
};
template <>
struct Bits<8> {
    using type = uint64_t;
    static type swap(type v) noexcept { return __builtin_bswap64(v); }
};

} // namespace cdr_body

/// Lays out the body of a sample: writes it (CdrWriter) or counts its octets (CdrCounter), by
/// the same rules, so that a body is always written in exactly the octets counted for it. The
/// writer writes in the host's byte order, every padding octet as zero, and trusts its caller
/// to have made room for every octet counted.
template <bool Write>
class CdrLayoutStream {
public:
    /// A writer whose body starts at `body`.
    CdrLayoutStream(char* body, bool xcdr2) noexcept : body_(body), xcdr2_(xcdr2) {
        static_assert(Write, "a counter has no body");
    }

    /// A counter.
    explicit CdrLayoutStream(bool xcdr2) noexcept : xcdr2_(xcdr2) { static_assert(!Write, "a writer needs a body"); }

    /// The octets laid out so far.
    std::size_t size() const noexcept { return offset_; }

    template <typename T>
    void operator()(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            fixed(static_cast<uint8_t>(value ? 1 : 0));
        } else if constexpr (std::is_enum_v<T>) {
            static_assert(sizeof(T) == 4, "an enumeration travels as a 32-bit signed integer");
            fixed(static_cast<int32_t>(value));
        } else if constexpr (std::is_arithmetic_v<T>) {
            fixed(value);
        } else if constexpr (cdr_rules::IsArray<T>::value) {
            array(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            string(value);
        } else {
            structure(value);
        }
    }

private:
    /// Moves to the next multiple of the alignment of the value of `Size` octets that follows.
    /// The writer clears as many octets as the alignment from where it stands, more than the
    /// padding: the value covers the rest, and the caller made room for it.
    template <std::size_t Size>
    void align() noexcept {
        static_assert(cdr_body::alignment(Size, false) <= Size && cdr_body::alignment(Size, true) <= Size,
                      "the zeros written past the padding lie within the value that follows");
        const std::size_t align = cdr_body::alignment(Size, xcdr2_);
        if constexpr (Write) {
            if (align == 8) {
                std::memset(body_ + offset_, 0, 8);
            } else if (align == 4) {
                std::memset(body_ + offset_, 0, 4);
            } else if (align == 2) {
                std::memset(body_ + offset_, 0, 2);
            }
        }
        offset_ += cdr_body::padding(offset_, align);
    }

    template <typename T>
    void fixed(T value) noexcept {
        align<sizeof(T)>();
        if constexpr (Write) {
            std::memcpy(body_ + offset_, &value, sizeof(T));
        }
        offset_ += sizeof(T);
    }

    /// The elements one after another, no length.
    template <typename T, std::size_t N>
    void array(const std::array<T, N>& values) noexcept {
        static_assert(std::is_arithmetic_v<T> && N > 0, "arrays hold basic values");
        align<sizeof(T)>();
        if constexpr (Write) {
            std::memcpy(body_ + offset_, values.data(), sizeof(T) * N);
        }
        offset_ += sizeof(T) * N;
    }

    /// A length that counts the terminating NUL, the characters, the NUL. A string holding a
    /// NUL is not written.
    void string(const std::string& value) {
        const std::size_t length = value.size();
        if constexpr (Write) {
            cdr_rules::writableString(value);
        }
        fixed(static_cast<uint32_t>(length + 1));
        if constexpr (Write) {
            std::memcpy(body_ + offset_, value.c_str(), length + 1);
        }
        offset_ += length + 1;
    }

    /// Under XCDR version 2 a DHEADER before the members holds the octets they take.
    template <typename S>
    void structure(const S& value) {
        if (!xcdr2_) {
            CdrLayout<S>::forEach(value, *this);
            return;
        }
        align<4>();
        const std::size_t header = offset_;
        offset_ += 4;
        CdrLayout<S>::forEach(value, *this);
        if constexpr (Write) {
            const auto length = static_cast<uint32_t>(offset_ - header - 4);
            std::memcpy(body_ + header, &length, 4);
        }
    }

    char* body_ = nullptr;
    std::size_t offset_ = 0;
    bool xcdr2_;
};

using CdrWriter = CdrLayoutStream<true>;
using CdrCounter = CdrLayoutStream<false>;

/// Reads the body of a sample of either byte order into the sample, and refuses what no writer
/// of these types sends, each with a Fast CDR exception:
/// - a member that runs past the end of the payload, or under XCDR version 2 past the end of
///   its structure's DHEADER (a DHEADER that ends inside a member or before the last one), and
///   a DHEADER longer than the rest of the payload; what a DHEADER holds after the last
///   member, members a newer writer appended, is skipped;
/// - a boolean other than 0 or 1;
/// - a string whose length does not count a terminating NUL, or that holds a NUL before it,
///   which the writer refuses, so that the sample could not be published again.
/// Members read before a failure stay assigned.
class CdrReader {
public:
    CdrReader(const char* body, std::size_t length, bool xcdr2, bool swap) noexcept
        : body_(body), length_(length), end_(length), xcdr2_(xcdr2), swap_(swap) {}

    template <typename T>
    void operator()(T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            const auto octet = fixed<uint8_t>();
            if (octet > 1) {
                cdr_rules::refuse("A boolean must be 0 or 1");
            }
            value = octet == 1;
        } else if constexpr (std::is_enum_v<T>) {
            static_assert(sizeof(T) == 4, "an enumeration travels as a 32-bit signed integer");
            value = static_cast<T>(fixed<int32_t>());
        } else if constexpr (std::is_arithmetic_v<T>) {
            value = fixed<T>();
        } else if constexpr (cdr_rules::IsArray<T>::value) {
            array(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            string(value);
        } else {
            structure(value);
        }
    }

private:
    void need(std::size_t count) const {
        if (end_ - offset_ < count) {
            if (delimited_) {
                cdr_rules::pastDheader();
            }
            cdr_rules::runOut();
        }
    }

    /// Skips the padding before values of `size` octets and makes sure the `count` octets
    /// that follow it are there.
    void align(std::size_t size, std::size_t count) {
        const std::size_t padding = cdr_body::padding(offset_, cdr_body::alignment(size, xcdr2_));
        need(padding + count);
        offset_ += padding;
    }

    template <typename T>
    T load(const char* at) const noexcept {
        T value;
        if constexpr (sizeof(T) == 1) {
            std::memcpy(&value, at, 1);
        } else {
            typename cdr_body::Bits<sizeof(T)>::type bits;
            std::memcpy(&bits, at, sizeof(T));
            if (swap_) {
                bits = cdr_body::Bits<sizeof(T)>::swap(bits);
            }
            std::memcpy(&value, &bits, sizeof(T));
        }
        return value;
    }

    template <typename T>
    T fixed() {
        align(sizeof(T), sizeof(T));
        const T value = load<T>(body_ + offset_);
        offset_ += sizeof(T);
        return value;
    }

    template <typename T, std::size_t N>
    void array(std::array<T, N>& values) {
        static_assert(std::is_arithmetic_v<T> && N > 0, "arrays hold basic values");
        if constexpr (std::is_same_v<T, bool> || sizeof(T) == 1) {
            for (T& value : values) {
                (*this)(value);
            }
        } else {
            align(sizeof(T), sizeof(T) * N);
            for (T& value : values) {
                value = load<T>(body_ + offset_);
                offset_ += sizeof(T);
            }
        }
    }

    void string(std::string& value) {
        const auto length = fixed<uint32_t>();
        need(length);
        const char* const characters = body_ + offset_;
        cdr_rules::checkReadString(characters, length);
        value.assign(characters, length - 1);
        offset_ += length;
    }

    template <typename S>
    void structure(S& value) {
        if (!xcdr2_) {
            CdrLayout<S>::forEach(value, *this);
            return;
        }
        const auto length = fixed<uint32_t>();
        if (length_ - offset_ < length) {
            cdr_rules::longDheader();
        }
        need(length);
        const std::size_t outer = end_;
        const bool outerDelimited = delimited_;
        end_ = offset_ + length;
        delimited_ = true;
        CdrLayout<S>::forEach(value, *this);
        offset_ = end_;
        end_ = outer;
        delimited_ = outerDelimited;
    }

    const char* body_;
    const std::size_t length_;
    std::size_t offset_ = 0;
    std::size_t end_;
    // Whether `end_` is the end of a DHEADER rather than of the payload.
    bool delimited_ = false;
    bool xcdr2_;
    bool swap_;
};

} // namespace dov::kiv::dds::detail::binding

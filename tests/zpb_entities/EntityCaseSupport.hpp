#pragma once

#include <kiv/utility/shared_vector.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace zpb_entities {

// Per structure T (generated): the zpb entity class, the entry point's name, a plain
// implementation of T, and fill/compare over every member.
template <typename T>
struct EntityCase;

// Values chosen so that a round trip which is not bit for bit shows: NaNs with payloads and
// both signs, signed zero, subnormals, infinities, the ends of the ranges, an empty text, one
// with a NUL inside and multi-byte UTF-8.
inline float floatFromBits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline double doubleFromBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline std::size_t pick(unsigned seed, int index, std::size_t count) {
    return (static_cast<std::size_t>(seed) * 7u + static_cast<std::size_t>(index) * 3u) % count;
}

template <typename V>
V sample(unsigned seed, int index);

template <>
inline bool sample<bool>(unsigned seed, int index) {
    return ((seed + static_cast<unsigned>(index)) % 2u) == 0u;
}

template <>
inline std::uint8_t sample<std::uint8_t>(unsigned seed, int index) {
    static const std::uint8_t values[] = {0u, 1u, 0xFFu, 0x80u, 0x7Fu, 42u};
    return values[pick(seed, index, std::size(values))];
}

template <>
inline std::int32_t sample<std::int32_t>(unsigned seed, int index) {
    static const std::int32_t values[] = {0, -1, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max(), 7};
    return values[pick(seed, index, std::size(values))];
}

template <>
inline std::uint32_t sample<std::uint32_t>(unsigned seed, int index) {
    static const std::uint32_t values[] = {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 123456789u, 5u};
    return values[pick(seed, index, std::size(values))] ^ seed;
}

template <>
inline float sample<float>(unsigned seed, int index) {
    static const std::uint32_t bits[] = {0x7FC12345u, 0xFFC00001u, 0x80000000u, 0x00000001u, 0x7F800000u,
                                         0xFF800000u, 0x7F7FFFFFu, 0x3FC00000u, 0xBF9E0652u};
    return floatFromBits(bits[pick(seed, index, std::size(bits))]);
}

template <>
inline double sample<double>(unsigned seed, int index) {
    static const std::uint64_t bits[] = {0x7FF8000000012345ull, 0xFFF8000000000001ull, 0x8000000000000000ull,
                                         0x0000000000000001ull, 0x7FF0000000000000ull, 0x7FEFFFFFFFFFFFFFull,
                                         0x41D2A05F1F8F5C29ull, 0xC00921FB54442D18ull};
    return doubleFromBits(bits[pick(seed, index, std::size(bits))]);
}

template <>
inline std::string sample<std::string>(unsigned seed, int index) {
    static const std::string values[] = {
        std::string(),
        std::string("guide probe ") + std::to_string(seed),
        std::string("nul\0inside", 10),
        std::string("\xC3\xA9toile \xE2\x9C\x93"),
        std::string(300, 'x'),
    };
    return values[pick(seed, index, std::size(values))];
}

template <typename E>
E sampleEnum(unsigned seed, int index, unsigned count) {
    return static_cast<E>((seed + static_cast<unsigned>(index)) % count);
}

// An array of `dimension` elements, or one element more or fewer: the declared size is not
// enforced on either side.
template <typename V>
dov::kiv::shared_vector<const V> sampleArray(unsigned seed, int index, unsigned dimension) {
    const unsigned count = dimension + (seed % 3u) - 1u;
    std::vector<V> values;
    for (unsigned i = 0; i < count; ++i) {
        values.push_back(sample<V>(seed + i, index + static_cast<int>(i)));
    }
    return dov::kiv::shared_vector<const V>(values.begin(), values.end());
}

// Entities of another implementation than the binding's, so that setters read them through
// their getters.
template <typename Case>
std::vector<std::shared_ptr<typename Case::Type>> sampleEntities(unsigned seed, int index, unsigned dimension) {
    std::vector<std::shared_ptr<typename Case::Type>> entities;
    const unsigned count = dimension + (seed % 3u) - 1u;
    for (unsigned i = 0; i < count; ++i) {
        auto entity = std::make_shared<typename Case::Plain>();
        Case::fill(*entity, seed + static_cast<unsigned>(index) + i);
        entities.push_back(std::move(entity));
    }
    return entities;
}

template <typename V>
auto bitsOf(V value) {
    if constexpr (std::is_same_v<V, float>) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    } else if constexpr (std::is_same_v<V, double>) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    } else if constexpr (std::is_enum_v<V>) {
        return static_cast<std::underlying_type_t<V>>(value);
    } else {
        return value;
    }
}

template <typename V>
void expectSameValue(const V& actual, const V& expected, const char* member) {
    EXPECT_EQ(bitsOf(actual), bitsOf(expected)) << member;
}

template <typename V>
void expectSameValue(const dov::kiv::shared_vector<const V>& actual, const dov::kiv::shared_vector<const V>& expected,
                     const char* member) {
    ASSERT_EQ(actual.size(), expected.size()) << member;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(bitsOf(actual[i]), bitsOf(expected[i])) << member << "[" << i << "]";
    }
}

template <typename Case, typename S>
void expectSameNested(const std::shared_ptr<S>& actual, const std::shared_ptr<S>& expected, const char* member) {
    ASSERT_TRUE(actual) << member;
    ASSERT_TRUE(expected) << member;
    SCOPED_TRACE(member);
    Case::expectSame(*actual, *expected);
}

template <typename Case, typename S>
void expectSameEntities(const std::vector<std::shared_ptr<S>>& actual, const std::vector<std::shared_ptr<S>>& expected,
                        const char* member) {
    ASSERT_EQ(actual.size(), expected.size()) << member;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        expectSameNested<Case>(actual[i], expected[i], member);
    }
}

} // namespace zpb_entities

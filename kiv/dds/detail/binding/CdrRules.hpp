#pragma once

// The checks of the CDR form that both ways of laying out a sample share: the type supports'
// own (CdrBody.hpp) and the Fast CDR functions (CdrMembers.hpp). Each refuses, with a Fast CDR
// exception and one text, what no writer of these types sends or what a reader could not give
// back as it was written. The refusals are compiled once, in the core.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace dov::kiv::dds::detail::binding::cdr_rules {

/// Arrays of basic values, which lie on the wire as their elements one after another.
template <typename T>
struct IsArray : std::false_type {};

template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

/// Throws Fast CDR's BadParamException with the text.
[[noreturn, gnu::cold]] void refuse(const char* why);

/// The string to write, refused when it holds a NUL: the CDR form ends a string at its first
/// NUL, so the reader would get a shorter text than was written. Inline, as the check of a
/// string read: both run for every string of every sample, and a call into the core for each
/// costs more than the check.
inline const std::string& writableString(const std::string& value) {
    if (std::memchr(value.data(), '\0', value.size()) != nullptr) {
        refuse("The string contains null characters");
    }
    return value;
}

/// Checks the `length` octets of a string read, all of them in the payload: a length that
/// counts the terminating NUL, and no NUL before it, which the writer refuses, so that a
/// sample read can be published again.
inline void checkReadString(const char* characters, uint32_t length) {
    if (length == 0) {
        refuse("A string's length must count its NUL");
    }
    if (characters[length - 1] != '\0' || std::memchr(characters, '\0', length - 1) != nullptr) {
        refuse("A string must end in its only NUL");
    }
}

/// Refuses a DHEADER longer than the rest of the payload.
[[noreturn, gnu::cold]] void longDheader();

/// Refuses a structure whose DHEADER ends before its last member or inside one. Every member
/// lies within the DHEADER: what follows the last member up to its end are members a newer
/// writer appended, and are skipped; but the types have a single version, and a sample
/// without its last members is not read as one with defaults.
[[noreturn, gnu::cold]] void pastDheader();

/// Refuses a member that runs past the end of the payload, with Fast CDR's
/// NotEnoughMemoryException.
[[noreturn, gnu::cold]] void runOut();

} // namespace dov::kiv::dds::detail::binding::cdr_rules

#pragma once

// What the generated Fast CDR functions of every DDS sample type share (serialize, deserialize
// and their like, for a caller that holds its own Cdr): the structure encoding of a stream's
// CDR version, how each kind of member goes to and comes from the stream, and the checks that
// Fast CDR leaves to its callers (CdrRules.hpp, shared with the type supports, which lay out
// the same octets in the payload themselves: CdrBody.hpp).

#include <kiv/dds/detail/binding/CdrRules.hpp>

#include <fastcdr/Cdr.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace dov::kiv::dds::detail::binding {

/// A member of a structure type, which has Fast CDR functions of its own.
template <typename T>
constexpr bool isStructure = std::is_class_v<T> && !std::is_same_v<T, std::string> && !cdr_rules::IsArray<T>::value;

/// Every structure is appendable: delimited (a DHEADER before the members) under XCDR
/// version 2, plain under version 1.
eprosima::fastcdr::EncodingAlgorithmFlag structEncoding(eprosima::fastcdr::CdrVersion version);

/// The value a member is counted as: an enumeration as a 32-bit signed integer, any other
/// member as it is.
template <typename T>
decltype(auto) counted(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        static_assert(sizeof(T) == 4, "an enumeration travels as a 32-bit signed integer");
        return static_cast<int32_t>(value);
    } else {
        return (value);
    }
}

/// The value a member is written as: counted's, and a string only when it holds no NUL.
template <typename T>
decltype(auto) written(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return (cdr_rules::writableString(value));
    } else {
        return counted(value);
    }
}

/// Reads a string member: a length that counts the terminating NUL, the characters, the NUL.
/// Fast CDR also takes a length of 0 and a string whose last octet is not a NUL (the next
/// member is then read from the octet after it), and keeps a NUL inside the text.
void readString(eprosima::fastcdr::Cdr& cdr, std::string& value);

/// Reads a member into `value`. An enumeration is stored as it came, in range or not.
template <typename T>
void readMember(eprosima::fastcdr::Cdr& cdr, T& value) {
    if constexpr (std::is_enum_v<T>) {
        static_assert(sizeof(T) == 4, "an enumeration travels as a 32-bit signed integer");
        int32_t number = 0;
        cdr >> number;
        value = static_cast<T>(number);
    } else if constexpr (std::is_same_v<T, std::string>) {
        readString(cdr, value);
    } else {
        cdr >> value;
    }
}

/// Writes a member in the key form: plainly, a structure through its own key form.
template <typename T>
void writeKey(eprosima::fastcdr::Cdr& cdr, const T& value) {
    if constexpr (isStructure<T>) {
        serialize_key(cdr, value);
    } else {
        cdr << written(value);
    }
}

/// Reads the member `id` of the structure at `reader` (the generated member switch).
using MemberRead = void (*)(eprosima::fastcdr::Cdr& cdr, uint32_t id, void* reader);

/// Reads the members of a structure, every member in turn; under XCDR2 within the DHEADER.
///
/// Fast CDR's plain form stops quietly where the buffer ends, which would take a payload cut
/// short between two members for a whole sample with defaults after the cut. Its delimited
/// form trusts the DHEADER in both directions: one longer than the rest of the payload passes
/// for a whole structure, and one that ends before the last member or inside a member leaves
/// the members after it unread or takes them from the bytes that follow. So every member must
/// lie within the DHEADER, as the type supports read it.
void readMembers(eprosima::fastcdr::Cdr& cdr, uint32_t count, MemberRead read, void* reader);

template <typename Reader>
void readMembers(eprosima::fastcdr::Cdr& cdr, uint32_t count, Reader&& reader) {
    const MemberRead read = [](eprosima::fastcdr::Cdr& cdr, uint32_t id, void* typed) {
        (*static_cast<std::remove_reference_t<Reader>*>(typed))(cdr, eprosima::fastcdr::MemberId(id));
    };
    readMembers(cdr, count, read, &reader);
}

} // namespace dov::kiv::dds::detail::binding

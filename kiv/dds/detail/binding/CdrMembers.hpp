#pragma once

// What the generated Fast CDR functions of every DDS sample type share (serialize, deserialize
// and their like, for a caller that holds its own Cdr): the structure encoding of a stream's
// CDR version and the checks that Fast CDR leaves to its callers. The type supports lay out
// the same octets in the payload themselves (CdrBody.hpp).

#include <fastcdr/Cdr.h>
#include <fastcdr/exceptions/BadParamException.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace dov::kiv::dds::detail::binding {

/// Every structure is appendable: delimited (a DHEADER before the members) under XCDR
/// version 2, plain under version 1.
inline eprosima::fastcdr::EncodingAlgorithmFlag structEncoding(eprosima::fastcdr::CdrVersion version) {
    return version == eprosima::fastcdr::CdrVersion::XCDRv2 ? eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2
                                                            : eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR;
}

/// The string to write, refused when it holds a NUL: the CDR form ends a string at its first
/// NUL, so the reader would get a shorter text than was written.
inline const std::string& checkedString(const std::string& value) {
    if (value.find('\0') != std::string::npos) {
        throw eprosima::fastcdr::exception::BadParamException("The string contains null characters");
    }
    return value;
}

/// An enumeration travels as a 32-bit signed integer and is stored as it came, in range or not.
inline int32_t readEnumValue(eprosima::fastcdr::Cdr& cdr) {
    int32_t value = 0;
    cdr >> value;
    return value;
}

/// Reads a string member: a length that counts the terminating NUL, the characters, the NUL.
/// Fast CDR also takes a length of 0 and a string whose last octet is not a NUL (the next
/// member is then read from the octet after it), and keeps a NUL inside the text, which the
/// writer refuses, so that a received sample could not be published again.
inline void readString(eprosima::fastcdr::Cdr& cdr, std::string& value) {
    uint32_t length = 0;
    cdr.deserialize(length);
    const char* const characters = cdr.get_current_position();
    if (length == 0) {
        throw eprosima::fastcdr::exception::BadParamException("A string's length must count its NUL");
    }
    if (!cdr.jump(length)) {
        throw eprosima::fastcdr::exception::NotEnoughMemoryException(
            "The string is longer than the rest of the payload");
    }
    if (characters[length - 1] != '\0' || std::memchr(characters, '\0', length - 1) != nullptr) {
        throw eprosima::fastcdr::exception::BadParamException("A string must end in its only NUL");
    }
    value.assign(characters, length - 1);
}

/// Reads the members of a structure, every member in turn; under XCDR2 within the DHEADER.
///
/// Fast CDR's plain form stops quietly where the buffer ends, which would take a payload cut
/// short between two members for a whole sample with defaults after the cut. Its delimited
/// form trusts the DHEADER in both directions: one longer than the rest of the payload passes
/// for a whole structure, and one that ends before the last member or inside a member leaves
/// the members after it unread or takes them from the bytes that follow. So every member must
/// lie within the DHEADER; what lies after the last member are members a newer writer
/// appended, and are skipped. A DHEADER that ends between two members is refused too, like a
/// plain payload that does: the types have a single version, and a sample without its last
/// members is not read as one with defaults.
template <typename Reader>
void readMembers(eprosima::fastcdr::Cdr& cdr, uint32_t count, Reader&& reader) {
    if (cdr.get_cdr_version() != eprosima::fastcdr::CdrVersion::XCDRv2) {
        for (uint32_t id = 0; id < count; ++id) {
            reader(cdr, eprosima::fastcdr::MemberId(id));
        }
        return;
    }
    uint32_t length = 0;
    cdr.deserialize(length);
    const eprosima::fastcdr::Cdr::state members(cdr);
    if (!cdr.jump(length)) {
        throw eprosima::fastcdr::exception::BadParamException("The DHEADER is longer than the rest of the payload");
    }
    cdr.set_state(members);
    const char* const first = cdr.get_current_position();
    const auto used = [&cdr, first] { return static_cast<size_t>(cdr.get_current_position() - first); };
    for (uint32_t id = 0; id < count; ++id) {
        if (used() >= length) {
            throw eprosima::fastcdr::exception::BadParamException("The DHEADER ends before the last member");
        }
        reader(cdr, eprosima::fastcdr::MemberId(id));
        if (used() > length) {
            throw eprosima::fastcdr::exception::BadParamException("A member runs past the end of its DHEADER");
        }
    }
    cdr.jump(length - used());
}

} // namespace dov::kiv::dds::detail::binding

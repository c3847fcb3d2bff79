#pragma once

// What the generated CDR functions of every DDS sample type share: the structure encoding of
// a stream's CDR version and the checks that Fast CDR leaves to its callers.

#include <fastcdr/Cdr.h>
#include <fastcdr/exceptions/BadParamException.h>

#include <cstdint>
#include <string>

namespace dov::kiv::dds::detail::binding {

/// Every structure is appendable: delimited (a DHEADER before the members) under XCDR
/// version 2, plain under version 1.
inline eprosima::fastcdr::EncodingAlgorithmFlag structEncoding(eprosima::fastcdr::CdrVersion version)
{
    return version == eprosima::fastcdr::CdrVersion::XCDRv2
               ? eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2
               : eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR;
}

/// The string to write, refused when it holds a NUL: the CDR form ends a string at its first
/// NUL, so the reader would get a shorter text than was written.
inline const std::string& checkedString(const std::string& value)
{
    if (value.find('\0') != std::string::npos)
    {
        throw eprosima::fastcdr::exception::BadParamException("The string contains null characters");
    }
    return value;
}

/// An enumeration travels as a 32-bit signed integer and is stored as it came, in range or not.
inline int32_t readEnumValue(eprosima::fastcdr::Cdr& cdr)
{
    int32_t value = 0;
    cdr >> value;
    return value;
}

/// Refuses a structure whose DHEADER announces more bytes than the stream has left. Fast CDR
/// reads such a structure without complaint (it stops where the members end), so a payload
/// cut short after a complete member would pass for a whole one.
inline void checkDelimiter(eprosima::fastcdr::Cdr& cdr)
{
    if (cdr.get_cdr_version() != eprosima::fastcdr::CdrVersion::XCDRv2)
    {
        return;
    }
    const eprosima::fastcdr::Cdr::state start(cdr);
    uint32_t length = 0;
    cdr >> length;
    const bool fits = cdr.jump(length);
    cdr.set_state(start);
    if (!fits)
    {
        throw eprosima::fastcdr::exception::BadParamException(
            "The DHEADER is longer than the rest of the payload");
    }
}

/// Reads the members of a structure: under XCDR2 as Fast CDR delimits them, under XCDR1 every
/// member in turn. Fast CDR's plain form stops quietly where the buffer ends, which would take
/// a payload cut short between two members for a whole sample with defaults after the cut.
template <typename Reader>
void readMembers(eprosima::fastcdr::Cdr& cdr, uint32_t count, Reader&& reader)
{
    if (cdr.get_cdr_version() == eprosima::fastcdr::CdrVersion::XCDRv2)
    {
        checkDelimiter(cdr);
        cdr.deserialize_type(eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2, reader);
        return;
    }
    for (uint32_t id = 0; id < count; ++id)
    {
        reader(cdr, eprosima::fastcdr::MemberId(id));
    }
}

} // namespace dov::kiv::dds::detail::binding

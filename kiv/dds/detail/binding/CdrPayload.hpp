#pragma once

// The payload framing of every DDS sample type: the encapsulation header, the choice of CDR
// version from the data representation, and Fast CDR failures answered as false or 0.
// Instantiated by each type support with its sample type.

#include <fastcdr/Cdr.h>
#include <fastcdr/CdrSizeCalculator.hpp>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>
#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace dov::kiv::dds::detail::binding {

constexpr uint32_t kEncapsulationSize = 4;

/// XCDR version 1 for the representation XCDR (0), version 2 for any other.
inline eprosima::fastcdr::CdrVersion cdrVersion(eprosima::fastdds::dds::DataRepresentationId_t representation)
{
    return representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION
               ? eprosima::fastcdr::CdrVersion::XCDRv1
               : eprosima::fastcdr::CdrVersion::XCDRv2;
}

inline uint16_t encapsulationOf(const eprosima::fastcdr::Cdr& cdr)
{
    return cdr.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
}

/// Whether the payload's header names a form the types are written in. Every type is
/// appendable, which XCDR1 writes as plain CDR and XCDR2 as delimited CDR (D_CDR2); the
/// parameter-list forms (PL_CDR, PL_CDR2) and plain XCDR2 (CDR2) lay the members out
/// otherwise, and read as one of the two they would make up a sample.
inline bool isAppendableEncoding(const eprosima::fastcdr::Cdr& cdr)
{
    const eprosima::fastcdr::EncodingAlgorithmFlag encoding = cdr.get_encoding_flag();
    return cdr.get_cdr_version() == eprosima::fastcdr::CdrVersion::XCDRv2
               ? encoding == eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2
               : encoding == eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR;
}

/// The payload size of a sample, header included; 0 when it cannot be counted.
template <typename Sample>
uint32_t payloadSize(const Sample& sample, eprosima::fastdds::dds::DataRepresentationId_t representation)
{
    try
    {
        eprosima::fastcdr::CdrSizeCalculator calculator(cdrVersion(representation));
        size_t alignment = 0;
        const size_t body = eprosima::fastcdr::calculate_serialized_size(calculator, sample, alignment);
        if (body > std::numeric_limits<uint32_t>::max() - kEncapsulationSize)
        {
            return 0;
        }
        return static_cast<uint32_t>(body) + kEncapsulationSize;
    }
    catch (const eprosima::fastcdr::exception::Exception&)
    {
        return 0;
    }
}

/// Writes the framed sample into the payload's own buffer and sets its length.
///
/// A sample that does not fit is refused before a byte is written, so the payload keeps what
/// it held. A failure after writing began (a string holding a NUL) leaves a fragment in the
/// buffer: the length is then set to 0 so that nothing reads the fragment as a sample.
/// Fast CDR skips alignment padding without writing it; the bytes are cleared first so that
/// the padding on the wire is zero, not what an earlier sample left in a reused buffer.
template <typename Sample>
bool serializePayload(const Sample& sample, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                      eprosima::fastdds::dds::DataRepresentationId_t representation)
{
    const bool plain = representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.max_size);
    eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, cdrVersion(representation));
    payload.encapsulation = encapsulationOf(cdr);
    cdr.set_encoding_flag(plain ? eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR
                                : eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2);

    const uint32_t needed = payloadSize(sample, representation);
    if (needed == 0 || payload.data == nullptr || needed > payload.max_size)
    {
        return false;
    }
    std::memset(payload.data, 0, needed);
    try
    {
        cdr.serialize_encapsulation();
        eprosima::fastcdr::serialize(cdr, sample);
        cdr.set_dds_cdr_options({0, 0});
    }
    catch (const eprosima::fastcdr::exception::Exception&)
    {
        payload.length = 0;
        return false;
    }
    payload.length = static_cast<uint32_t>(cdr.get_serialized_data_length());
    return true;
}

/// Reads a framed sample of either representation and either byte order into the sample.
/// Members read before a failure stay assigned.
template <typename Sample>
bool deserializePayload(eprosima::fastdds::rtps::SerializedPayload_t& payload, Sample& sample)
{
    try
    {
        eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.length);
        eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                   eprosima::fastcdr::CdrVersion::XCDRv2);
        cdr.read_encapsulation();
        payload.encapsulation = encapsulationOf(cdr);
        if (!isAppendableEncoding(cdr))
        {
            return false;
        }
        eprosima::fastcdr::deserialize(cdr, sample);
    }
    catch (const eprosima::fastcdr::exception::Exception&)
    {
        return false;
    }
    return true;
}

} // namespace dov::kiv::dds::detail::binding

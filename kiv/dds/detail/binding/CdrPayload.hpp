#pragma once

// The payload framing of every DDS sample type: the encapsulation header, the choice of CDR
// version from the data representation, and refusals answered as false. Instantiated by each
// type support with its sample type; the body is laid out by CdrBody.hpp in the payload's own
// buffer.

#include <kiv/dds/detail/binding/CdrBody.hpp>
#include <kiv/dds/detail/binding/UnreadableSamples.hpp>

#include <fastcdr/exceptions/Exception.h>
#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace dov::kiv::dds::detail::binding {

constexpr uint32_t kEncapsulationSize = 4;

/// The representation identifiers of the header's second octet, less the byte-order bit:
/// plain CDR (XCDR1), the parameter lists of XCDR1 and XCDR2, plain and delimited XCDR2.
enum RepresentationKind : uint8_t {
    kPlainCdr = 0x00,
    kParameterListCdr = 0x02,
    kPlainCdr2 = 0x06,
    kDelimitedCdr2 = 0x08,
    kParameterListCdr2 = 0x0a,
};

constexpr bool kBigEndianHost = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

/// XCDR version 1 for the representation XCDR (0), version 2 for any other.
inline bool isXcdr2(eprosima::fastdds::dds::DataRepresentationId_t representation) {
    return representation != eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;
}

/// The payload size of a sample, header included; 0 when it does not fit 32 bits.
template <typename Sample>
uint32_t payloadSize(const Sample& sample, eprosima::fastdds::dds::DataRepresentationId_t representation) {
    CdrCounter counter(isXcdr2(representation));
    counter(sample);
    if (counter.size() > std::numeric_limits<uint32_t>::max() - kEncapsulationSize) {
        return 0;
    }
    return static_cast<uint32_t>(counter.size()) + kEncapsulationSize;
}

/// Writes the framed sample into the payload's own buffer and sets its length.
///
/// A sample that does not fit is refused before a byte is written, so the payload keeps what
/// it held. A failure after writing began (a string holding a NUL) leaves a fragment in the
/// buffer: the length is then set to 0 so that nothing reads the fragment as a sample. Inline,
/// unlike the read side's header check: a small sample is written in a few nanoseconds, and a
/// call into the core would double that.
template <typename Sample>
bool serializePayload(const Sample& sample, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                      eprosima::fastdds::dds::DataRepresentationId_t representation) {
    payload.encapsulation = kBigEndianHost ? CDR_BE : CDR_LE;
    const uint32_t needed = payloadSize(sample, representation);
    if (needed == 0 || payload.data == nullptr || needed > payload.max_size) {
        return false;
    }
    const bool xcdr2 = isXcdr2(representation);
    char* const data = reinterpret_cast<char*>(payload.data);
    data[0] = 0;
    data[1] = static_cast<char>((xcdr2 ? kDelimitedCdr2 : kPlainCdr) | (kBigEndianHost ? 0 : 1));
    data[2] = 0;
    data[3] = 0;
    CdrWriter writer(data + kEncapsulationSize, xcdr2);
    try {
        writer(sample);
    } catch (const eprosima::fastcdr::exception::Exception&) {
        payload.length = 0;
        return false;
    }
    payload.length = static_cast<uint32_t>(writer.size()) + kEncapsulationSize;
    return true;
}

namespace cdr_payload {

/// The body of a framed payload as CdrReader reads it.
struct Body {
    const char* data;
    std::size_t length;
    bool delimited;
    bool swap;
};

/// The body of a payload whose header names plain CDR or delimited XCDR2 (the payload's byte
/// order is set from the header); false for any other header, or a payload too short for one.
bool body(eprosima::fastdds::rtps::SerializedPayload_t& payload, Body& found);

template <typename Sample>
bool read(eprosima::fastdds::rtps::SerializedPayload_t& payload, Sample& sample) {
    Body found;
    if (!body(payload, found)) {
        return false;
    }
    CdrReader reader(found.data, found.length, found.delimited, found.swap);
    try {
        reader(sample);
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    }
    return true;
}

} // namespace cdr_payload

/// Reads a framed sample of either representation and either byte order into the sample.
/// The header must name one of the forms the types are written in: every type is appendable,
/// which XCDR1 writes as plain CDR and XCDR2 as delimited CDR; the parameter-list forms and
/// plain XCDR2 lay the members out otherwise, and read as one of the two they would make up a
/// sample. Members read before a failure stay assigned.
///
/// This is the one place where a payload is refused: the refusal is noted for the read or take
/// under way (UnreadableSamples), because Fast DDS hands the sample out with valid data
/// whatever the type support answered, and the subscribers drop it by that note.
template <typename Sample>
bool deserializePayload(eprosima::fastdds::rtps::SerializedPayload_t& payload, Sample& sample) {
    if (cdr_payload::read(payload, sample)) {
        return true;
    }
    UnreadableSamples::note(&sample);
    return false;
}

} // namespace dov::kiv::dds::detail::binding

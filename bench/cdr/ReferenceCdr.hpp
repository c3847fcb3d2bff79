/*
 * Encodes and decodes the benchmark's sample structures through one chain of templates driven by a
 * per-type tuple of member pointers. PubSubType opens a Cdr over the payload and streams the
 * sample; Fast CDR then lands in the specialisations made by the macro, which forward to the
 * serialize, deserialize and calculateSize templates here. Those walk the tuple, and a nested
 * structure re-enters the same chain as a member of its parent. The tuple position doubles as the
 * member id, so writing, sizing and reading agree as long as they share the one list.
 */
#pragma once

// The reference of bench_cdr: sample types and Fast CDR functions in the shape an IDL generator
// emits for appendable structures, written against Fast CDR's public API, and the type support
// the generator writes over them. Each type lists its members once (Members); the functions
// are the generator's, written once for every type: the size calculator, operator<< with a
// MemberId before each member, and deserialize_type with a member lambda that picks the member
// by its id.

#include <fastcdr/Cdr.h>
#include <fastcdr/CdrSizeCalculator.hpp>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>
#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace reference {

// The fixed underlying type makes a camera four octets on the wire. Values count up from 0, so the
// 6 that smallSample casts in is WFS_GP2; inserting an enumerator in the middle shifts the numbers
// after it.
enum class Camera : int32_t
{
    CAMERA_NONE,
    IMG_GP1,
    IMG_GP2,
    IMG_GP3,
    IMG_PDS,
    WFS_GP1,
    WFS_GP2,
    WFS_GP3,
    WFS_PDS,
};

struct StartGuidingArgs
{
    Camera camera{Camera::CAMERA_NONE};
    bool force{false};
};

// The benchmark fills this type and the project's counterpart with the same function template, so
// the member names have to match on both sides. That template does not set enabled here, so the
// initialiser supplies the value that is encoded and compared.
struct TelFunction
{
    std::string name;
    bool active{false};
    bool enabled{false};
    std::string status;
    std::string message;
    std::string message_time;
};

struct AOFunction
{
    std::string name;
    bool active{false};
    bool enabled{false};
    std::string status;
    std::string message;
    std::string message_time;
    std::string source;
    std::string last_switch_time;
};

// With 255-character strings, each string takes 4 + 255 + 1 = 260 octets. In XCDR2 a TelFunction
// is then 4 (delimiter) + 260 + 2 flags + 2 padding + 3 * 260 = 1048 octets, and the AOFunction is
// 1568. The whole body is 4 + 2 + 2 + 260 + 3 * 1048 + 1568 = 4980.
struct VornStatusTel
{
    bool quality{false};
    // largestSample leaves this unset, so the initialiser decides the octet that both sides are
    // compared on.
    bool sim{false};
    std::string status;
    TelFunction tel_guiding;
    TelFunction gp_centering;
    TelFunction m1_offload;
    AOFunction ao;
};

/// The members of a type in their order on the wire, as pointers to members.
template <typename Sample>
struct Members;

// Position in the tuple is the member id: camera is 0 and force is 1. Swapping entries changes the
// octets, and a member left out is neither sized, written nor read.
template <>
struct Members<StartGuidingArgs>
{
    static constexpr auto list = std::make_tuple(&StartGuidingArgs::camera, &StartGuidingArgs::force);
};

template <>
struct Members<TelFunction>
{
    static constexpr auto list = std::make_tuple(&TelFunction::name, &TelFunction::active, &TelFunction::enabled,
                                                 &TelFunction::status, &TelFunction::message,
                                                 &TelFunction::message_time);
};

template <>
struct Members<AOFunction>
{
    static constexpr auto list =
        std::make_tuple(&AOFunction::name, &AOFunction::active, &AOFunction::enabled, &AOFunction::status,
                        &AOFunction::message, &AOFunction::message_time, &AOFunction::source,
                        &AOFunction::last_switch_time);
};

template <>
struct Members<VornStatusTel>
{
    // The four function structures count as one member each, ids 3 to 6; their own members are
    // numbered from 0 again in their own lists.
    static constexpr auto list =
        std::make_tuple(&VornStatusTel::quality, &VornStatusTel::sim, &VornStatusTel::status,
                        &VornStatusTel::tel_guiding, &VornStatusTel::gp_centering, &VornStatusTel::m1_offload,
                        &VornStatusTel::ao);
};

/// Calls `visit(id, member)` for every member of the type in order, with its member id.
template <typename Sample, typename Visit, std::size_t... Id>
void forEachMember(Visit&& visit, std::index_sequence<Id...>)
{
    (visit(eprosima::fastcdr::MemberId(Id), std::get<Id>(Members<Sample>::list)), ...);
}

template <typename Sample, typename Visit>
void forEachMember(Visit&& visit)
{
    // The tuple's size gives the ids 0 to size - 1. The second argument selects the overload
    // above, whose comma fold runs left to right, so visits happen in wire order.
    forEachMember<Sample>(visit, std::make_index_sequence<std::tuple_size_v<decltype(Members<Sample>::list)>>{});
}

/// Reads the member whose id is `id`; false for an id the type does not have.
template <typename Sample, std::size_t... Id>
bool readMember(eprosima::fastcdr::Cdr& cdr, Sample& data, const eprosima::fastcdr::MemberId& id,
                std::index_sequence<Id...>)
{
    // The fold over || stops at the first match, so at most one member is read per call. For
    // StartGuidingArgs, id 1 skips camera and reads force, while id 2 matches nothing and gives
    // false. The comma drops the stream that >> returns and yields true instead.
    return ((id.id == Id ? (cdr >> data.*std::get<Id>(Members<Sample>::list), true) : false) || ...);
}

// Sizing, writing and reading all take the encoding from here, so they cannot disagree.
// DELIMIT_CDR2 puts a four-octet length before each structure, nested ones included: a
// VornStatusTel holds five structures and so carries 20 octets more than in XCDR1.
inline eprosima::fastcdr::EncodingAlgorithmFlag appendable(eprosima::fastcdr::CdrVersion version)
{
    return version == eprosima::fastcdr::CdrVersion::XCDRv2 ? eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2
                                                            : eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR;
}

// current_alignment is the running offset in the body and is shared with nested calls, because
// padding depends on where a member starts. Two flags ending at offset 6, for instance, need 2
// octets before the next string length.
template <typename Sample>
size_t calculateSize(eprosima::fastcdr::CdrSizeCalculator& calculator, const Sample& data, size_t& current_alignment)
{
    eprosima::fastcdr::EncodingAlgorithmFlag previous_encoding = calculator.get_encoding();
    size_t calculated_size =
        calculator.begin_calculate_type_serialized_size(appendable(calculator.get_cdr_version()), current_alignment);
    forEachMember<Sample>(
        [&](const eprosima::fastcdr::MemberId& id, auto member)
        { calculated_size += calculator.calculate_member_serialized_size(id, data.*member, current_alignment); });
    // Gives the calculator back the encoding saved at the top, so that an enclosing structure
    // continues with its own.
    calculated_size += calculator.end_calculate_type_serialized_size(previous_encoding, current_alignment);
    return calculated_size;
}

template <typename Sample>
void serialize(eprosima::fastcdr::Cdr& scdr, const Sample& data)
{
    // The state is taken before the structure begins, because end_serialize_type needs that
    // position to fill in the delimiter once the length is known.
    eprosima::fastcdr::Cdr::state current_state(scdr);
    scdr.begin_serialize_type(current_state, appendable(scdr.get_cdr_version()));
    forEachMember<Sample>([&](const eprosima::fastcdr::MemberId& id, auto member) { scdr << id << data.*member; });
    scdr.end_serialize_type(current_state);
}

template <typename Sample>
void deserialize(eprosima::fastcdr::Cdr& cdr, Sample& data)
{
    cdr.deserialize_type(appendable(cdr.get_cdr_version()),
                         [&data](eprosima::fastcdr::Cdr& dcdr, const eprosima::fastcdr::MemberId& mid) -> bool
                         {
                             // Returning false tells Fast CDR that there is no such member. In
                             // plain encoding no length marks the end of a structure, so this is
                             // what stops the reading after the last member.
                             return readMember(dcdr, data, mid,
                                               std::make_index_sequence<
                                                   std::tuple_size_v<decltype(Members<Sample>::list)>>{});
                         });
}

} // namespace reference

// Fast CDR finds the functions of a type as specialisations of its own templates.
#define REFERENCE_CDR_FUNCTIONS(Type)                                                                       \
    template <>                                                                                             \
    size_t calculate_serialized_size(CdrSizeCalculator& calculator, const Type& data,                      \
                                     size_t& current_alignment)                                             \
    {                                                                                                       \
        return reference::calculateSize(calculator, data, current_alignment);                               \
    }                                                                                                       \
    template <>                                                                                             \
    void serialize(Cdr& scdr, const Type& data)                                                             \
    {                                                                                                       \
        reference::serialize(scdr, data);                                                                   \
    }                                                                                                       \
    template <>                                                                                             \
    void deserialize(Cdr& cdr, Type& data)                                                                  \
    {                                                                                                       \
        reference::deserialize(cdr, data);                                                                  \
    }

namespace eprosima::fastcdr {

// Nested types come before VornStatusTel, whose functions use theirs: a specialisation has to be
// declared before the first use that would instantiate it.
REFERENCE_CDR_FUNCTIONS(reference::StartGuidingArgs)
REFERENCE_CDR_FUNCTIONS(reference::TelFunction)
REFERENCE_CDR_FUNCTIONS(reference::AOFunction)
REFERENCE_CDR_FUNCTIONS(reference::VornStatusTel)

} // namespace eprosima::fastcdr

#undef REFERENCE_CDR_FUNCTIONS

namespace reference {


/// The type support of an appendable type as the generator writes it.
template <typename Sample>
class PubSubType : public eprosima::fastdds::dds::TopicDataType
{
public:
    using type = Sample;

    PubSubType()
    {
        set_name("reference");
        is_compute_key_provided = false;
    }

    // Returns false if Fast CDR throws, for example when the sample does not fit: the buffer wraps
    // the payload's memory and cannot grow beyond max_size. payload.length is then left as it was.
    bool serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,
                   eprosima::fastdds::dds::DataRepresentationId_t data_representation) override
    {
        const Sample* p_type = static_cast<const Sample*>(data);
        eprosima::fastcdr::FastBuffer fastbuffer(reinterpret_cast<char*>(payload.data), payload.max_size);
        // Only XCDR_DATA_REPRESENTATION selects XCDRv1; any other value is written as XCDRv2.
        eprosima::fastcdr::Cdr ser(fastbuffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                   data_representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION
                                       ? eprosima::fastcdr::CdrVersion::XCDRv1
                                       : eprosima::fastcdr::CdrVersion::XCDRv2);
        payload.encapsulation = ser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
        // Has to be set before serialize_encapsulation, which records the encoding in the header
        // that the reader decodes by.
        ser.set_encoding_flag(data_representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION
                                  ? eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR
                                  : eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2);
        try
        {
            ser.serialize_encapsulation();
            ser << *p_type;
            ser.set_dds_cdr_options({0, 0});
        }
        catch (eprosima::fastcdr::exception::Exception&)
        {
            return false;
        }
        payload.length = static_cast<uint32_t>(ser.get_serialized_data_length());
        return true;
    }

    // Members are read straight into the caller's sample, so a failure part way can leave it
    // partly overwritten.
    bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override
    {
        try
        {
            Sample* p_type = static_cast<Sample*>(data);
            // Bounded by length, the octets actually written, and not by max_size as in serialize.
            eprosima::fastcdr::FastBuffer fastbuffer(reinterpret_cast<char*>(payload.data), payload.length);
            eprosima::fastcdr::Cdr deser(fastbuffer, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN);
            // Takes byte order, version and encoding from the header, which is why no
            // representation is passed in. It must precede >>, since the structure's encoding is
            // chosen from the version.
            deser.read_encapsulation();
            payload.encapsulation = deser.endianness() == eprosima::fastcdr::Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
            deser >> *p_type;
        }
        catch (eprosima::fastcdr::exception::Exception&)
        {
            return false;
        }
        return true;
    }

    uint32_t calculate_serialized_size(const void* const data,
                                       eprosima::fastdds::dds::DataRepresentationId_t data_representation) override
    {
        try
        {
            eprosima::fastcdr::CdrSizeCalculator calculator(
                data_representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION
                    ? eprosima::fastcdr::CdrVersion::XCDRv1
                    : eprosima::fastcdr::CdrVersion::XCDRv2);
            size_t current_alignment{0};
            // The calculator counts the body from offset 0, and the 4 added is the encapsulation
            // header. StartGuidingArgs in XCDR2 gives 4 (delimiter) + 4 + 1 + 4 = 13; in XCDR1
            // there is no delimiter, so 9.
            return static_cast<uint32_t>(
                       calculator.calculate_serialized_size(*static_cast<const Sample*>(data), current_alignment)) +
                   4u;
        }
        catch (eprosima::fastcdr::exception::Exception&)
        {
            // Cannot be confused with a real size, which is at least the 4 octets of the header.
            return 0;
        }
    }

    void* create_data() override { return new Sample(); }

    // The cast back to Sample is needed for the string destructors to run; the pointer must come
    // from create_data.
    void delete_data(void* data) override { delete static_cast<Sample*>(data); }

    // The types have no key, in line with is_compute_key_provided, so both overloads refuse and
    // leave the handle untouched.
    bool compute_key(eprosima::fastdds::rtps::SerializedPayload_t&, eprosima::fastdds::rtps::InstanceHandle_t&,
                     bool) override
    {
        return false;
    }

    bool compute_key(const void* const, eprosima::fastdds::rtps::InstanceHandle_t&, bool) override { return false; }
};


} // namespace reference

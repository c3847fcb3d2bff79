// The type support of every DDS type of vornif, pelkif and wxsimif, from the table kivgen
// generates: the input's first octet picks the type, the rest is a serialized payload
// (encapsulation first) for its deserialize.
//
// Rule: a sample that deserialize accepts is written again in XCDR1 and XCDR2, each in both
// byte orders, and each of those reads back into a sample that is written to the same bytes.

#include "FuzzInput.hpp"

#include "Pelkif_DdsCases.hpp"
#include "Pelkif_DdsCdrAux.hpp"
#include "Vornif_DdsCases.hpp"
#include "Vornif_DdsCdrAux.hpp"
#include "Wxsimif_DdsCases.hpp"
#include "Wxsimif_DdsCdrAux.hpp"

#include <kiv/dds/detail/binding/CdrPayload.hpp>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

#include <cstring>
#include <memory>

namespace {

using eprosima::fastcdr::Cdr;
using eprosima::fastdds::dds::DataRepresentationId_t;
using eprosima::fastdds::rtps::SerializedPayload_t;
namespace binding = dov::kiv::dds::detail::binding;

// roundTrip runs its checks once for each of these.
constexpr DataRepresentationId_t REPRESENTATIONS[] = {eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION,
                                                     eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION};

// The sample framed as the type support frames it, in the given byte order.
template <typename Sample>
std::unique_ptr<SerializedPayload_t> encode(const Sample& sample, DataRepresentationId_t representation,
                                            Cdr::Endianness order) {
    // A size of zero counts as failure here: even an empty sample needs room for its encapsulation
    // header.
    const uint32_t size = binding::payloadSize(sample, representation);
    if (size == 0) {
        vorn_fuzz::fail("a sample read has a serialized size");
    }
    auto payload = std::make_unique<SerializedPayload_t>(size);
    // sameBytes compares padding as well, so octets that the encoder steps over for alignment need
    // a fixed value.
    std::memset(payload->data, 0, size);
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload->data), size);
    Cdr cdr(buffer, order,
            binding::isXcdr2(representation) ? eprosima::fastcdr::CdrVersion::XCDRv2
                                             : eprosima::fastcdr::CdrVersion::XCDRv1);
    // Must be set before serialize_encapsulation, which records the encoding in the header that
    // deserialize later reads to choose its decoding.
    cdr.set_encoding_flag(representation == eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION
                              ? eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR
                              : eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2);
    try {
        cdr.serialize_encapsulation();
        cdr << sample;
    } catch (const eprosima::fastcdr::exception::Exception&) {
        // fail does not return, so a payload that was only partly written never reaches the
        // caller.
        vorn_fuzz::fail("a sample read is written again");
    }
    // The size computed above is the capacity; the length is what was actually written, and it
    // bounds both the comparison and the reading back.
    payload->length = static_cast<uint32_t>(cdr.get_serialized_data_length());
    return payload;
}

// Lengths are compared first, so memcmp never reads past the shorter payload.
bool sameBytes(const SerializedPayload_t& a, const SerializedPayload_t& b) {
    return a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

template <typename Support>
void roundTrip(const uint8_t* data, std::size_t size) {
    using Sample = typename Support::type;
    Support support;
    SerializedPayload_t input(static_cast<uint32_t>(size));
    // An input of a single octet leaves nothing to copy, and the type support then gets an empty
    // payload.
    if (size > 0) {
        std::memcpy(input.data, data, size);
    }
    input.length = static_cast<uint32_t>(size);
    Sample sample;
    // Refusing malformed input is a correct outcome, so the run ends here without a failure. The
    // rules below bind only samples that were accepted.
    if (!support.deserialize(input, &sample)) {
        return;
    }
    for (const auto representation : REPRESENTATIONS) {
        // The type support's own writing, in the host's order.
        SerializedPayload_t own(support.calculate_serialized_size(&sample, representation));
        if (!support.serialize(&sample, own, representation)) {
            vorn_fuzz::fail("the type support writes a sample it read");
        }
        for (const auto order : {Cdr::LITTLE_ENDIANNESS, Cdr::BIG_ENDIANNESS}) {
            const auto written = encode(sample, representation, order);
            // The type support writes in the host's order, so only that order can be compared with
            // its output. On a little-endian host the big-endian encoding is checked by the read
            // back alone.
            if (order == Cdr::DEFAULT_ENDIAN && !sameBytes(*written, own)) {
                vorn_fuzz::fail("the type support writes as the CDR functions do");
            }
            Sample again;
            if (!support.deserialize(*written, &again)) {
                vorn_fuzz::fail("a sample written is read back");
            }
            // Compares encodings rather than samples, because a floating-point NaN is unequal to
            // itself although it was read back correctly.
            if (!sameBytes(*encode(again, representation, order), *written)) {
                vorn_fuzz::fail("a sample read back is written to the same bytes");
            }
        }
    }
}

// Carries types only and has no data, so a value of it can be passed just to let dispatch deduce
// its pack.
template <typename... T>
struct TypeList {};

template <typename... Lists>
struct Concat;
// The end of the recursion: a single list is left and becomes the result.
template <typename... T>
struct Concat<TypeList<T...>> {
    using type = TypeList<T...>;
};
// Merges the first two lists and inherits from Concat of the shorter remainder. Three lists A, B,
// C become AB, C, then ABC, which the case above ends.
template <typename... A, typename... B, typename... Rest>
struct Concat<TypeList<A...>, TypeList<B...>, Rest...> : Concat<TypeList<A..., B...>, Rest...> {};

using AllTypes = Concat<generated::dds_::vornif::AllPubSubTypes<TypeList>, generated::dds_::pelkif::AllPubSubTypes<TypeList>,
                        generated::dds_::wxsimif::AllPubSubTypes<TypeList>>::type;

template <typename... Supports>
void dispatch(TypeList<Supports...>, std::size_t index, const uint8_t* data, std::size_t size) {
    using Run = void (*)(const uint8_t*, std::size_t);
    // One roundTrip instance per type, in the order of AllTypes. The remainder keeps every index
    // inside the table: with 100 types, octet 205 would pick entry 5. Adding or reordering types
    // changes which type a stored input picks.
    static constexpr Run runs[] = {&roundTrip<Supports>...};
    runs[index % sizeof...(Supports)](data, size);
}

} // namespace

// An empty input has no octet to pick a type with, so it is passed over before data[0] is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    dispatch(AllTypes{}, data[0], data + 1, size - 1);
    return 0;
}

// Payloads the DDS types refuse: every failure answers false, throws nothing and leaves
// nothing behind that a later call would read as a sample.

#include "Samples.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace vornif = generated::dds_::vornif;
using eprosima::fastdds::dds::DataRepresentationId_t;
using eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION;
using eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;

constexpr std::array<DataRepresentationId_t, 2> kRepresentations{XCDR_DATA_REPRESENTATION, XCDR2_DATA_REPRESENTATION};

template <typename PubSub>
class Refusals : public ::testing::Test
{
};

using AllTypes = AllPubSubTypes<::testing::Types>;
TYPED_TEST_SUITE(Refusals, AllTypes);

TYPED_TEST(Refusals, SampleOneOctetLargerThanTheBufferIsNotWritten)
{
    using Sample = typename TypeParam::type;
    TypeParam support;
    for (DataRepresentationId_t representation : kRepresentations)
    {
        const Sample sample = seededSample<Sample>(11, 9);
        const uint32_t size = support.calculate_serialized_size(&sample, representation);
        Payload payload(size - 1);
        payload.payload.length = 3;
        EXPECT_FALSE(support.serialize(&sample, payload.payload, representation));
        EXPECT_EQ(payload.payload.length, 3u);
        payload.payload.length = size - 1;
        EXPECT_EQ(payload.bytes(), std::vector<uint8_t>(size - 1, 0xAB)) << "the buffer was written";
    }
}

TYPED_TEST(Refusals, PayloadCutShortAtAnyLengthIsNotRead)
{
    using Sample = typename TypeParam::type;
    TypeParam support;
    for (DataRepresentationId_t representation : kRepresentations)
    {
        const Sample sample = seededSample<Sample>(5, 2);
        Payload full(support.calculate_serialized_size(&sample, representation));
        ASSERT_TRUE(support.serialize(&sample, full.payload, representation));
        for (uint32_t length = 0; length < full.payload.length; ++length)
        {
            // A buffer of exactly the cut length, so that reading past it is seen.
            Payload cut(length);
            std::copy(full.payload.data, full.payload.data + length, cut.payload.data);
            cut.payload.length = length;
            Sample read;
            EXPECT_FALSE(support.deserialize(cut.payload, &read))
                << "representation " << representation << ", " << length << " of " << full.payload.length;
        }
    }
}

/// A payload that the tests corrupt before reading it.
template <typename PubSub>
Payload written(const typename PubSub::type& sample, DataRepresentationId_t representation)
{
    PubSub support;
    Payload payload(support.calculate_serialized_size(&sample, representation));
    EXPECT_TRUE(support.serialize(&sample, payload.payload, representation));
    return payload;
}

void put32(Payload& payload, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
    {
        payload.payload.data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

struct CorruptCase
{
    std::string name;
    std::function<bool()> read;
};

template <typename PubSub>
bool readBack(Payload& payload)
{
    PubSub support;
    typename PubSub::type sample;
    return support.deserialize(payload.payload, &sample);
}

std::vector<CorruptCase> corruptCases()
{
    using Status = vornif::VornStatusTelPubSubType;
    using Start = vornif::StartGuidingArgsPubSubType;
    using Apply = vornif::ApplyParamsArgsPubSubType;
    return {
        {"BoolOtherThanZeroOrOne",
         [] {
             Payload p = written<Start>({}, XCDR2_DATA_REPRESENTATION);
             p.payload.data[12] = 2;
             return readBack<Start>(p);
         }},
        {"BoolOtherThanZeroOrOneXcdr1",
         [] {
             Payload p = written<Start>({}, XCDR_DATA_REPRESENTATION);
             p.payload.data[8] = 0xff;
             return readBack<Start>(p);
         }},
        {"DheaderLongerThanThePayload",
         [] {
             Payload p = written<Start>({}, XCDR2_DATA_REPRESENTATION);
             put32(p, 4, 6);
             return readBack<Start>(p);
         }},
        {"NestedDheaderLongerThanThePayload",
         [] {
             // The AOFunction's DHEADER (body offset 124) announces more than is left.
             Payload p = written<Status>({}, XCDR2_DATA_REPRESENTATION);
             put32(p, 4 + 124, 46);
             return readBack<Status>(p);
         }},
        {"HugeDheader",
         [] {
             Payload p = written<Status>({}, XCDR2_DATA_REPRESENTATION);
             put32(p, 4, 0xfffffff0u);
             return readBack<Status>(p);
         }},
        {"StringLengthPastTheEnd",
         [] {
             Payload p = written<Apply>({"abc", true}, XCDR_DATA_REPRESENTATION);
             put32(p, 4, 9);
             return readBack<Apply>(p);
         }},
        {"HugeStringLength",
         [] {
             Payload p = written<Apply>({"abc", true}, XCDR2_DATA_REPRESENTATION);
             put32(p, 8, 0xffffffffu);
             return readBack<Apply>(p);
         }},
        {"UnknownRepresentation",
         [] {
             Payload p = written<Start>({}, XCDR2_DATA_REPRESENTATION);
             p.payload.data[1] = 0x40;
             return readBack<Start>(p);
         }},
        {"EmptyPayload",
         [] {
             Payload p(0);
             return readBack<Start>(p);
         }},
    };
}

class CorruptPayloads : public ::testing::TestWithParam<CorruptCase>
{
};

TEST_P(CorruptPayloads, AreRefused)
{
    bool read = true;
    EXPECT_NO_THROW(read = GetParam().read());
    EXPECT_FALSE(read);
}

INSTANTIATE_TEST_SUITE_P(Cdr, CorruptPayloads, ::testing::ValuesIn(corruptCases()),
                         [](const auto& info) { return info.param.name; });

/// A sample whose string holds a NUL is counted in full but not written; the failed write
/// leaves a fragment over an earlier sample that nothing may read. `plain` is the same sample
/// with the NUL replaced.
template <typename PubSub>
void expectNulRefused(const typename PubSub::type& sample, const typename PubSub::type& plain)
{
    for (DataRepresentationId_t representation : kRepresentations)
    {
        SCOPED_TRACE("representation " + std::to_string(representation));
        PubSub support;
        const uint32_t size = support.calculate_serialized_size(&sample, representation);
        EXPECT_EQ(size, support.calculate_serialized_size(&plain, representation));

        Payload payload(size);
        ASSERT_TRUE(support.serialize(&plain, payload.payload, representation));
        ASSERT_EQ(payload.payload.length, size);

        EXPECT_FALSE(support.serialize(&sample, payload.payload, representation));
        EXPECT_EQ(payload.payload.length, 0u);
        typename PubSub::type read;
        EXPECT_FALSE(support.deserialize(payload.payload, &read));
    }
}

TEST(StringsWithNul, AreNotWrittenButCountedInFull)
{
    vornif::VornStatusTel nested;
    nested.status = "ok";
    nested.ao.source = std::string("in\0side", 7);
    vornif::VornStatusTel nestedPlain = nested;
    nestedPlain.ao.source = "in_side";
    expectNulRefused<vornif::VornStatusTelPubSubType>(nested, nestedPlain);

    generated::dds_::wxsimif::DisturbanceParam files;
    files.wfDisturbanceFileName = "a.txt";
    files.fieldDisturbanceFileNameGpB = std::string("b\0.txt", 6);
    files.iterations = 2;
    generated::dds_::wxsimif::DisturbanceParam filesPlain = files;
    filesPlain.fieldDisturbanceFileNameGpB = "b_.txt";
    expectNulRefused<generated::dds_::wxsimif::DisturbanceParamPubSubType>(files, filesPlain);
}

} // namespace
} // namespace vorn::test::dds

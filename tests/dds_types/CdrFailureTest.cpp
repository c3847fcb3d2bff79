// Payloads the DDS types refuse: every failure answers false, throws nothing and leaves
// nothing behind that a later call would read as a sample.

#include "Samples.hpp"
#include "TypeCases.hpp"
#include "Vornif_DdsCdrAux.hpp"

#include <kiv/dds/detail/binding/CdrPayload.hpp>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace vornif = generated::dds_::vornif;
using eprosima::fastdds::dds::DataRepresentationId_t;
using eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION;
using eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;

constexpr std::array<DataRepresentationId_t, 2> kEitherRepresentation{XCDR_DATA_REPRESENTATION,
                                                                      XCDR2_DATA_REPRESENTATION};

class Refusals : public ::testing::TestWithParam<TypeCase>
{
};

TEST_P(Refusals, SampleOneOctetLargerThanTheBufferIsNotWritten)
{
    const TypeCase& c = GetParam();
    const auto support = c.support();
    for (DataRepresentationId_t representation : kEitherRepresentation)
    {
        const auto sample = c.seeded(11, 9);
        const uint32_t size = support->calculate_serialized_size(sample.get(), representation);
        Payload payload(size - 1);
        payload.payload.length = 3;
        EXPECT_FALSE(support->serialize(sample.get(), payload.payload, representation));
        EXPECT_EQ(payload.payload.length, 3u);
        payload.payload.length = size - 1;
        EXPECT_EQ(payload.bytes(), std::vector<uint8_t>(size - 1, 0xAB)) << "the buffer was written";
    }
}

TEST_P(Refusals, PayloadCutShortAtAnyLengthIsNotRead)
{
    const TypeCase& c = GetParam();
    const auto support = c.support();
    for (DataRepresentationId_t representation : kEitherRepresentation)
    {
        const auto sample = c.seeded(5, 2);
        Payload full(support->calculate_serialized_size(sample.get(), representation));
        ASSERT_TRUE(support->serialize(sample.get(), full.payload, representation));
        for (uint32_t length = 0; length < full.payload.length; ++length)
        {
            // A buffer of exactly the cut length, so that reading past it is seen.
            Payload cut(length);
            std::copy(full.payload.data, full.payload.data + length, cut.payload.data);
            cut.payload.length = length;
            const auto read = c.fresh();
            EXPECT_FALSE(support->deserialize(cut.payload, read.get()))
                << "representation " << representation << ", " << length << " of " << full.payload.length;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cdr, Refusals, ::testing::ValuesIn(allTypeCases()),
                         [](const auto& info) { return info.param.name; });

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

/// A payload of exactly these octets ("00 09 00 00 ..."), encapsulation header included.
Payload fromHex(const std::string& hex)
{
    const std::vector<uint8_t> bytes = hexBytes(hex);
    Payload payload(static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), payload.payload.data);
    payload.payload.length = static_cast<uint32_t>(bytes.size());
    return payload;
}

template <typename PubSub>
std::function<bool()> readHex(const std::string& hex)
{
    return [hex] {
        Payload p = fromHex(hex);
        return readBack<PubSub>(p);
    };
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
        // A DHEADER must enclose every member of the type: one that ends inside a member, or
        // before the last one, would leave members unread or read them from what follows.
        {"DheaderEndsInsideTheFirstMember", readHex<Start>("00 09 00 00 01 00 00 00 01 00 00 00 01")},
        {"DheaderEndsBeforeTheLastMember", readHex<Start>("00 09 00 00 04 00 00 00 01 00 00 00 01")},
        {"DheaderOfZero", readHex<Start>("00 09 00 00 00 00 00 00 01 00 00 00 01")},
        {"NestedDheaderEndsInsideAMember",
         [] {
             // tel_guiding's DHEADER (body offset 16) ends inside its name.
             Payload p = written<Status>({}, XCDR2_DATA_REPRESENTATION);
             put32(p, 4 + 16, 1);
             return readBack<Status>(p);
         }},
        {"NestedDheaderEndsBeforeItsLastMember",
         [] {
             // ao's DHEADER (body offset 124) ends right after source, before last_switch_time.
             Payload p = written<Status>({}, XCDR2_DATA_REPRESENTATION);
             put32(p, 4 + 124, 37);
             return readBack<Status>(p);
         }},
        {"MemberRunsPastTheParentsDheader",
         [] {
             // The outer DHEADER ends inside ao, whose own DHEADER still fits the payload.
             Payload p = written<Status>({}, XCDR2_DATA_REPRESENTATION);
             put32(p, 4, 0xa9 - 8);
             return readBack<Status>(p);
         }},
        // Only the forms these appendable types are written in: plain CDR under XCDR1,
        // delimited CDR under XCDR2. The parameter-list forms and plain XCDR2 lay the members
        // out otherwise, so reading them as one of the two would make up a sample.
        {"ParameterListXcdr1",
         readHex<Start>("00 03 00 00 00 00 04 00 01 00 00 00 01 00 04 00 01 00 00 00 02 3f 00 00")},
        {"PlainXcdr2", readHex<Start>("00 07 00 00 05 00 00 00 01 00 00 00 01")},
        {"ParameterListXcdr2",
         readHex<Start>("00 0b 00 00 0d 00 00 00 00 00 00 20 01 00 00 00 01 00 00 00 01")},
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

// A string travels as a length that counts its terminating NUL, the characters and the NUL.
// What decodes must be writable again: a payload is read only when writing the sample it gave
// yields the same octets.

struct StringCase
{
    std::string name;
    std::string hex;
    bool readable;
};

class StringPayloads : public ::testing::TestWithParam<StringCase>
{
};

TEST_P(StringPayloads, AreReadOnlyWhenTheSampleCanBeWrittenAgain)
{
    const StringCase& c = GetParam();
    using Apply = vornif::ApplyParamsArgsPubSubType;
    Payload payload = fromHex(c.hex);
    const std::vector<uint8_t> sent = payload.bytes();
    Apply support;
    vornif::ApplyParamsArgs sample;
    bool read = false;
    EXPECT_NO_THROW(read = support.deserialize(payload.payload, &sample));
    ASSERT_EQ(read, c.readable);
    if (!read)
    {
        return;
    }
    const DataRepresentationId_t representation = sent[1] == 0x01 ? XCDR_DATA_REPRESENTATION : XCDR2_DATA_REPRESENTATION;
    Payload again(support.calculate_serialized_size(&sample, representation));
    ASSERT_TRUE(support.serialize(&sample, again.payload, representation));
    EXPECT_EQ(again.bytes(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cdr, StringPayloads,
    ::testing::Values(
        StringCase{"EmptyXcdr1", "00 01 00 00 01 00 00 00 00 01", true},
        StringCase{"ThreeCharactersXcdr1", "00 01 00 00 04 00 00 00 61 62 63 00 01", true},
        // Octets above 0x7f are taken as they are.
        StringCase{"HighOctetsXcdr2", "00 09 00 00 0a 00 00 00 05 00 00 00 c3 a9 ff 7f 00 01", true},
        // Without its NUL the string would take the next member's octet as its last character.
        StringCase{"NoNulXcdr1", "00 01 00 00 03 00 00 00 61 62 63 01", false},
        StringCase{"NoNulXcdr2", "00 09 00 00 09 00 00 00 04 00 00 00 61 62 63 64 01", false},
        StringCase{"LengthZero", "00 01 00 00 00 00 00 00 01", false},
        StringCase{"NulInsideXcdr1", "00 01 00 00 04 00 00 00 61 00 63 00 01", false},
        StringCase{"NulFirstXcdr2", "00 09 00 00 0a 00 00 00 05 00 00 00 00 61 62 63 00 01", false}),
    [](const auto& info) { return info.param.name; });

/// A sample whose string holds a NUL is counted in full but not written; the failed write
/// leaves a fragment over an earlier sample that nothing may read. `plain` is the same sample
/// with the NUL replaced.
template <typename PubSub>
void expectNulRefused(const typename PubSub::type& sample, const typename PubSub::type& plain)
{
    for (DataRepresentationId_t representation : kEitherRepresentation)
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

// The type supports lay out a payload themselves, while the Fast CDR functions serve a caller
// that holds its own Cdr: for a string's NUL and a DHEADER both ask the same questions, and a
// refusal reads the same whichever way it came.

/// The text of the exception the type supports' reader throws at the payload's body.
template <typename Sample>
std::string bodyRefusal(const Payload& payload)
{
    namespace binding = dov::kiv::dds::detail::binding;
    const uint8_t form = payload.payload.data[1];
    binding::CdrReader reader(reinterpret_cast<const char*>(payload.payload.data) + binding::kEncapsulationSize,
                              payload.payload.length - binding::kEncapsulationSize, (form & 0xfe) == binding::kDelimitedCdr2,
                              ((form & 1) != 0) == binding::kBigEndianHost);
    Sample sample;
    try
    {
        reader(sample);
    }
    catch (const eprosima::fastcdr::exception::Exception& e)
    {
        return e.what();
    }
    return "read";
}

/// The text of the exception the Fast CDR functions throw at the whole payload.
template <typename Sample>
std::string fastCdrRefusal(Payload& payload)
{
    eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload.payload.data), payload.payload.length);
    eprosima::fastcdr::Cdr cdr(buffer);
    Sample sample;
    try
    {
        cdr.read_encapsulation();
        cdr >> sample;
    }
    catch (const eprosima::fastcdr::exception::Exception& e)
    {
        return e.what();
    }
    return "read";
}

struct RuleCase
{
    std::string name;
    std::function<Payload()> payload;
    // vornif::StartGuidingArgs, ApplyParamsArgs or VornStatusTel.
    int type;
    std::string refusal;
    friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
};

std::function<Payload()> hexPayload(const std::string& hex)
{
    return [hex] { return fromHex(hex); };
}

/// VornStatusTel under XCDR2 with the 32 bits at `offset` of the payload replaced.
std::function<Payload()> statusWith(size_t offset, uint32_t value)
{
    return [offset, value] {
        Payload p = written<vornif::VornStatusTelPubSubType>({}, XCDR2_DATA_REPRESENTATION);
        put32(p, offset, value);
        return p;
    };
}

constexpr int kStart = 0;
constexpr int kApply = 1;
constexpr int kStatus = 2;
const std::string kNoNul = "A string must end in its only NUL";
const std::string kLongDheader = "The DHEADER is longer than the rest of the payload";
const std::string kPastDheader = "A member runs past the end of its DHEADER";

class BothReaders : public ::testing::TestWithParam<RuleCase>
{
};

TEST_P(BothReaders, RefuseWithTheSameText)
{
    const RuleCase& c = GetParam();
    Payload body = c.payload();
    Payload whole = c.payload();
    std::pair<std::string, std::string> refusals;
    switch (c.type)
    {
    case kStart:
        refusals = {bodyRefusal<vornif::StartGuidingArgs>(body), fastCdrRefusal<vornif::StartGuidingArgs>(whole)};
        break;
    case kApply:
        refusals = {bodyRefusal<vornif::ApplyParamsArgs>(body), fastCdrRefusal<vornif::ApplyParamsArgs>(whole)};
        break;
    default:
        refusals = {bodyRefusal<vornif::VornStatusTel>(body), fastCdrRefusal<vornif::VornStatusTel>(whole)};
    }
    EXPECT_EQ(refusals.first, c.refusal) << "the type supports' reader";
    EXPECT_EQ(refusals.second, c.refusal) << "the Fast CDR functions";
}

INSTANTIATE_TEST_SUITE_P(
    Cdr, BothReaders,
    ::testing::Values(
        RuleCase{"StringWithoutNul", hexPayload("00 01 00 00 03 00 00 00 61 62 63 01"), kApply, kNoNul},
        RuleCase{"StringWithNulInside", hexPayload("00 09 00 00 0a 00 00 00 05 00 00 00 61 00 63 64 00 01"), kApply,
                 kNoNul},
        RuleCase{"StringLengthZero", hexPayload("00 01 00 00 00 00 00 00 01"), kApply,
                 "A string's length must count its NUL"},
        RuleCase{"DheaderLongerThanThePayload", hexPayload("00 09 00 00 06 00 00 00 01 00 00 00 01"), kStart,
                 kLongDheader},
        // The AOFunction's DHEADER (body offset 124) announces more than is left.
        RuleCase{"NestedDheaderLongerThanThePayload", statusWith(4 + 124, 46), kStatus, kLongDheader},
        RuleCase{"DheaderEndsInsideTheFirstMember", hexPayload("00 09 00 00 01 00 00 00 01 00 00 00 01"), kStart,
                 kPastDheader},
        RuleCase{"DheaderEndsBeforeTheLastMember", hexPayload("00 09 00 00 04 00 00 00 01 00 00 00 01"), kStart,
                 kPastDheader},
        // tel_guiding's DHEADER (body offset 16) ends inside its name.
        RuleCase{"NestedDheaderEndsInsideAMember", statusWith(4 + 16, 1), kStatus, kPastDheader},
        // The outer DHEADER ends inside ao, whose own DHEADER still fits the payload.
        RuleCase{"MemberRunsPastTheParentsDheader", statusWith(4, 0xa9 - 8), kStatus, kPastDheader}),
    [](const auto& info) { return info.param.name; });

TEST(BothWriters, RefuseAStringWithNulWithTheSameText)
{
    vornif::ApplyParamsArgs sample;
    sample.target = std::string("a\0b", 3);
    vornif::ApplyParamsArgsPubSubType support;
    const uint32_t size = support.calculate_serialized_size(&sample, XCDR2_DATA_REPRESENTATION);
    std::vector<char> body(size);
    dov::kiv::dds::detail::binding::CdrWriter writer(body.data(), true);
    std::string own;
    try
    {
        writer(sample);
    }
    catch (const eprosima::fastcdr::exception::Exception& e)
    {
        own = e.what();
    }
    eprosima::fastcdr::FastBuffer buffer(body.data(), body.size());
    eprosima::fastcdr::Cdr cdr(buffer);
    std::string fastCdr;
    try
    {
        cdr << sample;
    }
    catch (const eprosima::fastcdr::exception::Exception& e)
    {
        fastCdr = e.what();
    }
    EXPECT_EQ(own, "The string contains null characters");
    EXPECT_EQ(fastCdr, own);
}

} // namespace
} // namespace vorn::test::dds

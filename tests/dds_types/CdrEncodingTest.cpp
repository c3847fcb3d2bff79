// The bytes, sizes and round trips of the vornif, pelkif and wxsimif DDS types through their
// type supports.

#include "Samples.hpp"
#include "TypeCases.hpp"

#include <fastcdr/Cdr.h>
#include <fastcdr/CdrSizeCalculator.hpp>
#include <fastcdr/FastBuffer.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace vornif = generated::dds_::vornif;
namespace pelkif = generated::dds_::pelkif;
namespace wxsimif = generated::dds_::wxsimif;
using eprosima::fastdds::dds::DataRepresentationId_t;
using eprosima::fastdds::dds::TopicDataType;
using eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION;
using eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;

/// Serializes through the type support into a buffer that held other bytes before.
template <typename PubSub>
std::vector<uint8_t> encode(const typename PubSub::type& sample, DataRepresentationId_t representation)
{
    // The buffer is exactly as large as the count, so a count that is too small makes the write
    // fail instead of running on. The old bytes in it matter too: padding that serialize skipped
    // would show up in the result instead of zero.
    PubSub support;
    Payload payload(support.calculate_serialized_size(&sample, representation));
    // EXPECT_TRUE rather than ASSERT_TRUE, which cannot be used in a function that returns a
    // value. After a failed write the function still returns bytes, and the caller's comparison
    // reports them as well.
    EXPECT_TRUE(support.serialize(&sample, payload.payload, representation));
    return payload.bytes();
}

// Sets only the first and the last stream in encoding order, so a stream that is missing, added or
// moved between them shifts the tail of the golden bytes. The values show the byte order:
// 0x01020304 travels as 04 03 02 01, and -2.0f as 00 00 00 c0.
vornif::VornNetworkPerformanceTel streams()
{
    vornif::VornNetworkPerformanceTel sample;
    sample.quality = true;
    sample.m4_input_stream = {true, 1, 2, 0.5f};
    sample.wx_sim_input_stream = {false, 0x01020304, 0xffffffff, -2.0f};
    return sample;
}

// The expected payload of streams(). XCDR1 gives 4 octets of header and 18 streams of 16, which
// makes 292. XCDR2 gives header, outer DHEADER and the two flags with two octets of padding, 4
// each, and 18 streams of 20, which makes 372. The outer DHEADER 6c 01 is 364, the 372 less the
// first 8.
std::string streamsBytes(bool xcdr2)
{
    // Under XCDR1 a nested record is plain and starts right after sim; under XCDR2 each sits
    // behind a DHEADER of 16, aligned to 4.
    const std::string dheader = xcdr2 ? "10 00 00 00 " : "";
    // The XCDR2 prefix ends with quality, sim and two octets of padding, because the first
    // stream's DHEADER must start on a multiple of 4.
    std::string out = xcdr2 ? "00 09 00 00 6c 01 00 00 01 00 00 00 " : "00 01 00 00 01 00 ";
    out += dheader + "01 00 00 00 01 00 00 00 02 00 00 00 00 00 00 3f";
    if (!xcdr2)
    {
        // Replaces everything built so far for XCDR1. The first stream's flag sits at body offset
        // 2, in the same four octets as quality and sim, so only one octet of padding precedes its
        // first counter at offset 4. That record ends at offset 16, and the later ones start
        // aligned with three octets of padding after their flag.
        out = "00 01 00 00 01 00 01 00 01 00 00 00 02 00 00 00 00 00 00 3f";
    }
    // The sixteen streams between the two that streams() sets keep their defaults. Each is a flag
    // with its padding, two counters and a float, all zero, behind the DHEADER under XCDR2.
    for (int i = 0; i < 16; ++i)
    {
        out += " " + dheader + "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
    }
    out += " " + dheader + "00 00 00 00 04 03 02 01 ff ff ff ff 00 00 00 c0";
    return out;
}

/// `count` zero octets, as hex text.
std::string zeros(size_t count)
{
    // Each octet brings its own leading space, so the result can be appended straight to text that
    // ends in an octet.
    std::string out;
    for (size_t i = 0; i < count; ++i)
    {
        out += " 00";
    }
    return out;
}

// Sets the first pair of floats and the last flag and leaves the rest at zero. The golden bytes
// are then 8 octets of floats, 45 zeros and a final 01, together the 54 (0x36) of the DHEADER,
// which pins both ends of the member order.
pelkif::VornOutputData someOutputs()
{
    pelkif::VornOutputData sample;
    sample.u4FsTt = {1.0f, 2.0f};
    sample.gp3CmdValid = true;
    return sample;
}

// Five characters and the NUL give a string length of 6, followed by two octets of padding before
// the next length. The body is 12 + 3 * 8 + 4 = 40 octets, the 0x28 in the DHEADER.
wxsimif::DisturbanceParam oneFile()
{
    wxsimif::DisturbanceParam sample;
    sample.wfDisturbanceFileName = "a.txt";
    sample.iterations = 3;
    return sample;
}

// An empty string: a length of 1, the NUL and three octets of padding before the next one.
const std::string kEmptyString = " 01 00 00 00 00 00 00 00";

// One sample in one representation with the whole payload it must give. The expected text starts
// with the encapsulation header, and the encoder is a function so that samples of different types
// fit in one table.
struct GoldenCase
{
    // Becomes the suffix of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest demands.
    std::string name;
    DataRepresentationId_t representation;
    std::function<std::vector<uint8_t>(DataRepresentationId_t)> encode;
    std::string expected;
};

// The enumeration travels as a 32-bit 1 and the flag as one octet, hence a DHEADER of 5 under
// XCDR2. AppendedMembers also expects this value back from its extended payload.
const vornif::StartGuidingArgs kStartGuiding{generated::dds_::vorntypes::Camera::IMG_GP1, true};
// The enumeration travels as 2 and the double as 00 00 00 00 00 00 f0 3f. The body after the
// DHEADER is 12 octets under XCDR2, and the XCDR1 body is 16 because of the padding between the
// two.
const vornif::InjectDisturbanceArgs kInject{vornif::DisturbanceInjectionInterface::DIST_TT_OUT, 1.0};

// How to read the expected text: 00 01 opens plain little-endian XCDR1 and 00 09 delimited
// little-endian XCDR2, each followed by two zero option octets. Under XCDR2 the next four octets
// are the DHEADER, which counts what comes after it. For the empty VornStatusTel it is 0xa9 = 169,
// so the payload has 4 + 4 + 169 = 177 octets, the figure sizeCases() expects too.
std::vector<GoldenCase> goldenCases()
{
    return {
        {"StartGuidingArgsXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::StartGuidingArgsPubSubType>(kStartGuiding, r); },
         "00 09 00 00 05 00 00 00 01 00 00 00 01"},
        {"StartGuidingArgsXcdr1", XCDR_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::StartGuidingArgsPubSubType>(kStartGuiding, r); },
         "00 01 00 00 01 00 00 00 01"},
        {"PlaceholderXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::VornCmds_Ping_InPubSubType>({}, r); }, "00 09 00 00 01 00 00 00 00"},
        {"PlaceholderXcdr1", XCDR_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::VornCmds_Ping_InPubSubType>({}, r); }, "00 01 00 00 00"},
        // The double follows the enumeration directly under XCDR2 (alignment 4), after four
        // octets of padding under XCDR1 (alignment 8).
        {"InjectDisturbanceArgsXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::InjectDisturbanceArgsPubSubType>(kInject, r); },
         "00 09 00 00 0c 00 00 00 02 00 00 00 00 00 00 00 00 00 f0 3f"},
        {"InjectDisturbanceArgsXcdr1", XCDR_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::InjectDisturbanceArgsPubSubType>(kInject, r); },
         "00 01 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f"},
        {"BlockArgsXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::BlockArgsPubSubType>({"ab", {1, 2, 3, 4, 0xdeadbeef}}, r); },
         "00 09 00 00 1c 00 00 00 03 00 00 00 61 62 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 "
         "ef be ad de"},
        // Empty strings: a length of 1 and the NUL. Each nested record carries its own DHEADER
        // under XCDR2 (29 for a TelFunction, 45 for the AOFunction's eight members in one run).
        {"VornStatusTelXcdr1", XCDR_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::VornStatusTelPubSubType>({}, r); },
         "00 01 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
         "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
         "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
         "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
         "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00"},
        {"VornStatusTelXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::VornStatusTelPubSubType>({}, r); },
         "00 09 00 00 a9 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 1d 00 00 00 01 00 00 00 00 00 00 00 "
         "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 1d 00 00 00 01 00 00 00 "
         "00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 1d 00 00 00 "
         "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
         "2d 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 "
         "00 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00"},
        {"VornNetworkPerformanceTelXcdr1", XCDR_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::VornNetworkPerformanceTelPubSubType>(streams(), r); },
         streamsBytes(false)},
        {"VornNetworkPerformanceTelXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<vornif::VornNetworkPerformanceTelPubSubType>(streams(), r); },
         streamsBytes(true)},
        // Six pairs of floats and six flags leave no padding anywhere.
        {"VornOutputDataXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<pelkif::VornOutputDataPubSubType>({}, r); }, "00 09 00 00 36 00 00 00" + zeros(54)},
        {"VornOutputDataXcdr1", XCDR_DATA_REPRESENTATION,
         [](auto r) { return encode<pelkif::VornOutputDataPubSubType>({}, r); }, "00 01 00 00" + zeros(54)},
        {"VornOutputDataValuesXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<pelkif::VornOutputDataPubSubType>(someOutputs(), r); },
         "00 09 00 00 36 00 00 00 00 00 80 3f 00 00 00 40" + zeros(45) + " 01"},
        {"DisturbanceParamXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<wxsimif::DisturbanceParamPubSubType>({}, r); },
         "00 09 00 00 24 00 00 00" + kEmptyString + kEmptyString + kEmptyString + kEmptyString + " 00 00 00 00"},
        {"DisturbanceParamXcdr1", XCDR_DATA_REPRESENTATION,
         [](auto r) { return encode<wxsimif::DisturbanceParamPubSubType>({}, r); },
         "00 01 00 00" + kEmptyString + kEmptyString + kEmptyString + kEmptyString + " 00 00 00 00"},
        {"DisturbanceParamFileXcdr2", XCDR2_DATA_REPRESENTATION,
         [](auto r) { return encode<wxsimif::DisturbanceParamPubSubType>(oneFile(), r); },
         "00 09 00 00 28 00 00 00 06 00 00 00 61 2e 74 78 74 00 00 00" + kEmptyString + kEmptyString + kEmptyString +
             " 03 00 00 00"},
    };
}

class GoldenBytes : public ::testing::TestWithParam<GoldenCase>
{
};

// Comparing whole vectors checks length, header, padding and members at once. Round trips alone
// would miss a layout error that writer and reader share.
TEST_P(GoldenBytes, WritesExactlyTheseBytes)
{
    const GoldenCase& c = GetParam();
    EXPECT_EQ(c.encode(c.representation), hexBytes(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cdr, GoldenBytes, ::testing::ValuesIn(goldenCases()),
                         [](const auto& info) { return info.param.name; });

// The expected size of one sample in both representations. Both numbers count the whole payload,
// with the four octets of encapsulation header.
struct SizeCase
{
    std::string name;
    std::function<uint32_t(DataRepresentationId_t)> size;
    uint32_t xcdr1;
    uint32_t xcdr2;
};

// The returned function keeps its own copy of the sample, since it runs long after the table was
// built and the argument is gone.
template <typename PubSub>
std::function<uint32_t(DataRepresentationId_t)> sizeOf(typename PubSub::type sample)
{
    return [sample](DataRepresentationId_t representation)
    {
        PubSub support;
        return support.calculate_serialized_size(&sample, representation);
    };
}

// The seed is fixed because only the string lengths affect the sizes in this table, not the values
// of the other members.
template <typename Sample>
Sample withStrings(size_t length)
{
    return seededSample<Sample>(1, length);
}

// For ApplyParamsArgs with 255 characters: 4 for the header, 4 for the string length, 256 with the
// NUL and 1 for the flag make 265, and the DHEADER makes 269. VornStatusTel grows by 20 under
// XCDR2, for its own DHEADER and those of four nested records. VornNetworkPerformanceTel grows by
// 80: 19 DHEADERs and four more octets because the first stream no longer shares a word with the
// flags.
std::vector<SizeCase> sizeCases()
{
    return {
        {"Placeholder", sizeOf<vornif::VornCmds_Ping_InPubSubType>({}), 5, 9},
        {"BlockArgsEmptyName", sizeOf<vornif::BlockArgsPubSubType>({}), 32, 36},
        // Three characters and the NUL fill the padding before the values.
        {"BlockArgsThreeCharacters", sizeOf<vornif::BlockArgsPubSubType>({"abc", {}}), 32, 36},
        {"ApplyParamsArgs255", sizeOf<vornif::ApplyParamsArgsPubSubType>(withStrings<vornif::ApplyParamsArgs>(255)),
         265, 269},
        {"VornStatusTelEmpty", sizeOf<vornif::VornStatusTelPubSubType>({}), 157, 177},
        {"VornStatusTel255", sizeOf<vornif::VornStatusTelPubSubType>(withStrings<vornif::VornStatusTel>(255)), 4964,
         4984},
        {"VornNetworkPerformanceTel", sizeOf<vornif::VornNetworkPerformanceTelPubSubType>({}), 292, 372},
        {"VornPerformanceControl", sizeOf<vornif::VornPerformanceControlPubSubType>({}), 64, 68},
        {"VornOutputData", sizeOf<pelkif::VornOutputDataPubSubType>(someOutputs()), 58, 62},
        {"DisturbanceParamEmpty", sizeOf<wxsimif::DisturbanceParamPubSubType>({}), 40, 44},
        {"DisturbanceParam255",
         sizeOf<wxsimif::DisturbanceParamPubSubType>(withStrings<wxsimif::DisturbanceParam>(255)), 1048, 1052},
        {"DisturbanceParam256",
         sizeOf<wxsimif::DisturbanceParamPubSubType>(withStrings<wxsimif::DisturbanceParam>(256)), 1064, 1068},
    };
}

class PayloadSizes : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(PayloadSizes, CountHeaderAndBodyPerRepresentation)
{
    const SizeCase& c = GetParam();
    EXPECT_EQ(c.size(XCDR_DATA_REPRESENTATION), c.xcdr1);
    EXPECT_EQ(c.size(XCDR2_DATA_REPRESENTATION), c.xcdr2);
    // Any representation other than XCDR is encoded as XCDR2.
    EXPECT_EQ(c.size(eprosima::fastdds::dds::XML_DATA_REPRESENTATION), c.xcdr2);
}

INSTANTIATE_TEST_SUITE_P(Cdr, PayloadSizes, ::testing::ValuesIn(sizeCases()),
                         [](const auto& info) { return info.param.name; });

// The maxima are multiples of four, even where the payload is not: StartGuidingArgs takes 13
// octets and has 16 here, VornOutputData takes 62 and has 64, and ApplyParamsArgs with 255
// characters takes 269 and has 272.
TEST(MaximumSizes, AreTheLargestXcdr2PayloadsWithStringsOf255Characters)
{
    // Filled step by step in a lambda because unique_ptr can only be moved, while an initializer
    // list would have to copy its elements.
    const std::vector<std::pair<std::unique_ptr<TopicDataType>, uint32_t>> table = [] {
        std::vector<std::pair<std::unique_ptr<TopicDataType>, uint32_t>> t;
        t.emplace_back(std::make_unique<vornif::VornExceptionPubSubType>(), 12);
        t.emplace_back(std::make_unique<vornif::StartGuidingArgsPubSubType>(), 16);
        t.emplace_back(std::make_unique<vornif::BlockArgsPubSubType>(), 288);
        t.emplace_back(std::make_unique<vornif::ApplyParamsArgsPubSubType>(), 272);
        t.emplace_back(std::make_unique<vornif::InjectDisturbanceArgsPubSubType>(), 20);
        t.emplace_back(std::make_unique<vornif::RecordTelemArgsPubSubType>(), 28);
        t.emplace_back(std::make_unique<vornif::TelFunctionPubSubType>(), 1052);
        t.emplace_back(std::make_unique<vornif::AOFunctionPubSubType>(), 1572);
        t.emplace_back(std::make_unique<vornif::VornStatusTelPubSubType>(), 4984);
        t.emplace_back(std::make_unique<vornif::VornPerformanceTelPubSubType>(), 48);
        t.emplace_back(std::make_unique<vornif::VornPerformanceControlPubSubType>(), 68);
        t.emplace_back(std::make_unique<vornif::NetworkStreamStatsPubSubType>(), 24);
        t.emplace_back(std::make_unique<vornif::VornNetworkPerformanceTelPubSubType>(), 372);
        t.emplace_back(std::make_unique<vornif::VornCmds_ApplyParamsToCoProcessingTask_InPubSubType>(), 12);
        t.emplace_back(std::make_unique<pelkif::VornOutputDataPubSubType>(), 64);
        t.emplace_back(std::make_unique<pelkif::PelkExceptionPubSubType>(), 12);
        t.emplace_back(std::make_unique<pelkif::PelkCmds_SetCRef_InPubSubType>(), 12);
        t.emplace_back(std::make_unique<wxsimif::DisturbanceParamPubSubType>(), 1052);
        t.emplace_back(std::make_unique<wxsimif::WxSimExceptionPubSubType>(), 12);
        t.emplace_back(std::make_unique<wxsimif::WxSimCmds_StartDisturbance_InPubSubType>(), 12);
        return t;
    }();
    for (const auto& [support, size] : table)
    {
        EXPECT_EQ(support->max_serialized_type_size, size) << support->get_name();
    }
}

/// Reads a payload of exactly these octets into a fresh sample.
template <typename PubSub>
bool decode(const std::vector<uint8_t>& bytes, typename PubSub::type& sample)
{
    // The buffer ends where the octets end, so there is no spare room in which a read past the
    // payload would go unnoticed.
    Payload payload(static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), payload.payload.data);
    // The octets are copied in by hand, so the length that serialize would otherwise set has to be
    // given here for deserialize to know where the payload stops.
    payload.payload.length = static_cast<uint32_t>(bytes.size());
    PubSub support;
    return support.deserialize(payload.payload, &sample);
}

// Under XCDR2 a writer of a newer version of a type may have appended members: the DHEADER
// encloses them, and the reader skips them and goes on with what follows the structure.
TEST(AppendedMembers, AreSkipped)
{
    // The DHEADER says 9: the 5 octets of the known members and 4 appended ones, which the reader
    // must accept without taking them for members.
    vornif::StartGuidingArgs start;
    ASSERT_TRUE(decode<vornif::StartGuidingArgsPubSubType>(
        hexBytes("00 09 00 00 09 00 00 00 01 00 00 00 01 de ad be ef"), start));
    EXPECT_TRUE(start == kStartGuiding);

    // Now the extra octets sit inside a nested record. The flags lie before, in and after that
    // record, so a reader that resumes at the wrong place gets later members such as gp_centering
    // or ao wrong.
    vornif::VornStatusTel status;
    status.quality = true;
    status.tel_guiding.enabled = true;
    status.gp_centering.active = true;
    status.ao.enabled = true;
    // Positions in the vector are body offsets plus 4, since the encapsulation header comes first.
    std::vector<uint8_t> bytes = encode<vornif::VornStatusTelPubSubType>(status, XCDR2_DATA_REPRESENTATION);
    // tel_guiding (its DHEADER at body offset 16) ends at body offset 49; four more octets keep
    // everything after it aligned as before.
    bytes.insert(bytes.begin() + 4 + 49, {0xde, 0xad, 0xbe, 0xef});
    // Both enclosing DHEADERs must grow by the four octets. If the outer one stayed as it was, the
    // last members would run past its end and the payload would be refused. Changing the lowest
    // octet is enough because neither carries: 0x1d becomes 0x21 and 0xa9 becomes 0xad.
    bytes[4 + 16] += 4;
    bytes[4] += 4;
    vornif::VornStatusTel read;
    ASSERT_TRUE(decode<vornif::VornStatusTelPubSubType>(bytes, read));
    EXPECT_EQ(memberTexts(read), memberTexts(status));
}

// Every type, both representations, both byte orders, strings from none to longer than the
// maximum assumes.

class RoundTrip : public ::testing::TestWithParam<TypeCase>
{
};

constexpr std::array<DataRepresentationId_t, 2> kRepresentations{XCDR_DATA_REPRESENTATION, XCDR2_DATA_REPRESENTATION};
// With the NUL, 0, 1, 3 and 4 characters take 1, 2, 4 and 5 octets, which leaves 3, 2, 0 and 3
// octets of padding before a member aligned to 4. 255 is the length the maximum sizes assume, and
// 300 goes beyond it.
constexpr std::array<size_t, 6> kStringLengths{0, 1, 3, 4, 255, 300};

TEST_P(RoundTrip, ReadsBackWhatItWroteInTheSizeItCounted)
{
    const TypeCase& c = GetParam();
    const auto support = c.support();
    for (DataRepresentationId_t representation : kRepresentations)
    {
        for (size_t length : kStringLengths)
        {
            SCOPED_TRACE("representation " + std::to_string(representation) + ", strings of " + std::to_string(length));
            // The seed changes with the length, so the rounds do not all use the same values.
            const auto sample = c.seeded(static_cast<uint32_t>(length) + 7, length);
            const uint32_t size = support->calculate_serialized_size(sample.get(), representation);
            // Strings of 300 characters may exceed the maximum size, but they must still be
            // written and read like the others.
            if (length <= 255)
            {
                EXPECT_LE(size, support->max_serialized_type_size);
            }

            // Eight spare octets make the capacity differ from the size, so the length check below
            // fails if serialize reports the capacity instead of what it wrote.
            Payload payload(size + 8);
            ASSERT_TRUE(support->serialize(sample.get(), payload.payload, representation));
            EXPECT_EQ(payload.payload.length, size);
            // This field carries the byte order only: it is CDR_LE for XCDR2 as well, although the
            // header in the buffer then says 00 09.
            EXPECT_EQ(payload.payload.encapsulation, CDR_LE);

            const auto read = c.fresh();
            // A value that is neither byte order, so that the check after deserialize proves it
            // was set from the payload's header and not left over from serialize.
            payload.payload.encapsulation = 0x7777;
            ASSERT_TRUE(support->deserialize(payload.payload, read.get()));
            EXPECT_EQ(payload.payload.encapsulation, CDR_LE);
            EXPECT_TRUE(c.equal(read.get(), sample.get()));
        }
    }
}

// The Fast CDR functions write the payload here, as their Cdr can be told to use big-endian order.
// The type support only counts and reads it.
TEST_P(RoundTrip, ReadsBigEndianPayloads)
{
    const TypeCase& c = GetParam();
    const auto support = c.support();
    for (DataRepresentationId_t representation : kRepresentations)
    {
        SCOPED_TRACE("representation " + std::to_string(representation));
        const auto sample = c.seeded(3, 5);
        const uint32_t size = support->calculate_serialized_size(sample.get(), representation);
        Payload payload(size);
        {
            eprosima::fastcdr::FastBuffer buffer(reinterpret_cast<char*>(payload.payload.data), size);
            const bool xcdr1 = representation == XCDR_DATA_REPRESENTATION;
            eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::BIG_ENDIANNESS,
                                       xcdr1 ? eprosima::fastcdr::CdrVersion::XCDRv1
                                             : eprosima::fastcdr::CdrVersion::XCDRv2);
            // Must come before serialize_encapsulation, which writes the header from this flag and
            // the byte order.
            cdr.set_encoding_flag(xcdr1 ? eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR
                                        : eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2);
            cdr.serialize_encapsulation();
            // Fast CDR leaves padding unwritten, so the padding keeps the buffer's earlier bytes.
            // The reader therefore also has to ignore what the padding holds.
            c.fastCdrWrite(cdr, sample.get());
            ASSERT_EQ(cdr.get_serialized_data_length(), size);
            // Fast CDR writes to the raw buffer and knows nothing of the payload, so the length is
            // set by hand.
            payload.payload.length = size;
        }
        // The lowest bit of this octet is the byte order: the big-endian forms are 00 and 08 where
        // the little-endian ones are 01 and 09.
        EXPECT_EQ(payload.payload.data[1], representation == XCDR_DATA_REPRESENTATION ? 0x00 : 0x08);

        const auto read = c.fresh();
        ASSERT_TRUE(support->deserialize(payload.payload, read.get()));
        EXPECT_EQ(payload.payload.encapsulation, CDR_BE);
        EXPECT_TRUE(c.equal(read.get(), sample.get()));
    }
}

INSTANTIATE_TEST_SUITE_P(Cdr, RoundTrip, ::testing::ValuesIn(allTypeCases()),
                         [](const auto& info) { return info.param.name; });

// The Fast CDR functions of every type, for a caller that holds its own Cdr, and the type
// supports, which lay the body out in the payload themselves, write, count and read alike.

class FastCdrFunctions : public ::testing::TestWithParam<TypeCase>
{
};

// Crosses the two implementations: their sizes and bytes must match, and then the Fast CDR
// functions read what the type support wrote.
TEST_P(FastCdrFunctions, AgreeWithTheTypeSupport)
{
    const TypeCase& c = GetParam();
    const auto support = c.support();
    for (DataRepresentationId_t representation : kRepresentations)
    {
        for (size_t length : {size_t{0}, size_t{3}, size_t{255}})
        {
            SCOPED_TRACE("representation " + std::to_string(representation) + ", strings of " + std::to_string(length));
            const bool xcdr1 = representation == XCDR_DATA_REPRESENTATION;
            const auto version = xcdr1 ? eprosima::fastcdr::CdrVersion::XCDRv1 : eprosima::fastcdr::CdrVersion::XCDRv2;
            const auto sample = c.seeded(static_cast<uint32_t>(length) + 13, length);
            const uint32_t size = support->calculate_serialized_size(sample.get(), representation);
            Payload payload(size);
            ASSERT_TRUE(support->serialize(sample.get(), payload.payload, representation));

            eprosima::fastcdr::CdrSizeCalculator calculator(version);
            // The calculator counts the body only, so the four octets of encapsulation header are
            // added.
            EXPECT_EQ(c.fastCdrSize(calculator, sample.get()) + 4, size);

            // Fast CDR skips padding without writing it: the buffer starts out zero.
            std::vector<char> buffer(size, 0);
            eprosima::fastcdr::FastBuffer out(buffer.data(), buffer.size());
            eprosima::fastcdr::Cdr writer(out, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN, version);
            writer.set_encoding_flag(xcdr1 ? eprosima::fastcdr::EncodingAlgorithmFlag::PLAIN_CDR
                                           : eprosima::fastcdr::EncodingAlgorithmFlag::DELIMIT_CDR2);
            writer.serialize_encapsulation();
            c.fastCdrWrite(writer, sample.get());
            // Sets the last two octets of the encapsulation header to zero, as they are in the
            // golden payloads. The comparison below includes the header.
            writer.set_dds_cdr_options({0, 0});
            ASSERT_EQ(writer.get_serialized_data_length(), size);
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), payload.bytes());

            // Reads the type support's payload, not the buffer Fast CDR has just filled, so an
            // error shared by Fast CDR's own writer and reader cannot hide.
            eprosima::fastcdr::FastBuffer in(reinterpret_cast<char*>(payload.payload.data), payload.payload.length);
            eprosima::fastcdr::Cdr reader(in, eprosima::fastcdr::Cdr::DEFAULT_ENDIAN,
                                          eprosima::fastcdr::CdrVersion::XCDRv2);
            // The reader is created as XCDRv2 for both representations. This call has to come
            // first because it takes the byte order and the actual encoding from the header,
            // without which an XCDR1 body would be read by the wrong rules.
            reader.read_encapsulation();
            const auto read = c.fresh();
            c.fastCdrRead(reader, read.get());
            EXPECT_TRUE(c.equal(read.get(), sample.get()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cdr, FastCdrFunctions, ::testing::ValuesIn(allTypeCases()),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace vorn::test::dds

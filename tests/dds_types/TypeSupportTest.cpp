// What every vornif, pelkif and wxsimif type support tells Fast DDS besides the encoding.

#include "Samples.hpp"
#include "TypeCases.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace vornif = generated::dds_::vornif;
namespace pelkif = generated::dds_::pelkif;
namespace wxsimif = generated::dds_::wxsimif;
using eprosima::fastdds::rtps::InstanceHandle_t;

// Holds no state of its own: each test below gets its TypeCase from GetParam() and makes its own
// type support, so no case depends on another.
class TypeSupport : public ::testing::TestWithParam<TypeCase>
{
};

TEST_P(TypeSupport, IsKeylessAndGivesNoKey)
{
    const TypeCase& c = GetParam();
    const auto support = c.support();
    EXPECT_FALSE(support->is_compute_key_provided);

    const auto sample = c.seeded(1, 3);
    // The type support sizes the buffer itself, so compute_key below gets a really encoded sample
    // and cannot refuse merely because the payload is empty.
    Payload payload(support->calculate_serialized_size(sample.get(), eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION));
    ASSERT_TRUE(support->serialize(sample.get(), payload.payload, eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION));

    InstanceHandle_t handle;
    for (uint8_t i = 0; i < 16; ++i)
    {
        // Fills the handle with 0xA0 to 0xAF, so that a compute_key that returns false but still
        // clears or partly writes the handle is caught. A zeroed handle would hide the clearing.
        handle.value[i] = static_cast<uint8_t>(0xA0 + i);
    }
    const InstanceHandle_t before = handle;
    for (bool md5 : {false, true})
    {
        EXPECT_FALSE(support->compute_key(payload.payload, handle, md5));
        EXPECT_FALSE(support->compute_key(sample.get(), handle, md5));
        EXPECT_EQ(handle, before);
    }
}

TEST_P(TypeSupport, CreatesDefaultSamplesAndConstructsNone)
{
    const TypeCase& c = GetParam();
    const auto support = c.support();
    // The sample belongs to the test until delete_data takes it back. It must equal a fresh one,
    // so no member may be left uninitialized.
    void* data = support->create_data();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(c.equal(data, c.fresh().get()));
    support->delete_data(data);
    support->delete_data(nullptr);

    // Storage of the sample's size and alignment, which the type support must leave alone.
    std::vector<unsigned char> storage(c.sampleSize + c.sampleAlignment, 0x5A);
    void* memory = storage.data();
    size_t space = storage.size();
    // std::align moves memory up to the next aligned address. The extra sampleAlignment bytes
    // leave room for that: with size 24 and alignment 8, an address 3 past a boundary moves up by
    // 5, and 27 of the 32 bytes remain.
    ASSERT_NE(std::align(c.sampleAlignment, c.sampleSize, memory, space), nullptr);
    EXPECT_FALSE(support->construct_sample(memory));
    // Checks the whole buffer, including the bytes around the aligned block, so a stray write
    // beside the sample shows too.
    for (unsigned char byte : storage)
    {
        ASSERT_EQ(byte, 0x5A);
    }
    // A plain type's memory can stand in for its serialized form. Answering no in both
    // representations keeps samples going through the encoding.
    EXPECT_FALSE(support->is_plain(eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION));
    EXPECT_FALSE(support->is_plain(eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION));
}

INSTANTIATE_TEST_SUITE_P(Types, TypeSupport, ::testing::ValuesIn(allTypeCases()),
                         [](const auto& info) { return info.param.name; });

// The names are spelled out because DDS matches endpoints by type name: a changed namespace or
// type name would stop peers from matching.
TEST(TypeSupportNames, AreTheQualifiedSampleTypeNames)
{
    EXPECT_EQ(vornif::VornStatusTelPubSubType().get_name(), "generated::dds_::vornif::VornStatusTel");
    EXPECT_EQ(vornif::VornCmds_ApplyParamsToCoProcessingTask_InPubSubType().get_name(),
              "generated::dds_::vornif::VornCmds_ApplyParamsToCoProcessingTask_In");
    EXPECT_EQ(vornif::VornExceptionPubSubType().get_name(), "generated::dds_::vornif::VornException");
    EXPECT_EQ(pelkif::VornOutputDataPubSubType().get_name(), "generated::dds_::pelkif::VornOutputData");
    EXPECT_EQ(pelkif::PelkCmds_GetActiveCameraFs_InPubSubType().get_name(),
              "generated::dds_::pelkif::PelkCmds_GetActiveCameraFs_In");
    EXPECT_EQ(wxsimif::DisturbanceParamPubSubType().get_name(), "generated::dds_::wxsimif::DisturbanceParam");
    EXPECT_EQ(wxsimif::WxSimExceptionPubSubType().get_name(), "generated::dds_::wxsimif::WxSimException");
}

// A type is bounded when its serialized size has an upper limit, which a string of unlimited
// length takes away.
TEST(TypeSupportBounds, AreOpenExactlyForTypesHoldingStrings)
{
    EXPECT_TRUE(vornif::VornNetworkPerformanceTelPubSubType().is_bounded());
    EXPECT_TRUE(vornif::StartGuidingArgsPubSubType().is_bounded());
    EXPECT_TRUE(vornif::VornCmds_Ping_InPubSubType().is_bounded());
    EXPECT_FALSE(vornif::VornStatusTelPubSubType().is_bounded());
    EXPECT_FALSE(vornif::BlockArgsPubSubType().is_bounded());
    EXPECT_FALSE(vornif::AOFunctionPubSubType().is_bounded());
    EXPECT_TRUE(pelkif::VornOutputDataPubSubType().is_bounded());
    EXPECT_FALSE(wxsimif::DisturbanceParamPubSubType().is_bounded());
    EXPECT_TRUE(wxsimif::WxSimCmds_StartDisturbance_InPubSubType().is_bounded());
}

} // namespace
} // namespace vorn::test::dds

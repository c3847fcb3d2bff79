// The data entities of pelkif and wxsimif, reached through the runtime as applications reach
// them, write through their interface into the sample that the type support encodes.

#include "ModuleCases.hpp"

#include <dov/kiv/QemFactory.hpp>
#include <kiv/utility/shared_vector.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace vorn::test::dds {
namespace {

using dov::kiv::shared_vector;

template <typename Case>
class ModuleDataEntity : public ::testing::Test {};

using Cases = typename Apply<typename Concat<generated::ddsimpl::pelkif::AllEntityCases<TypeList>,
                                             generated::ddsimpl::wxsimif::AllEntityCases<TypeList>>::type,
                             ::testing::Types>::type;
TYPED_TEST_SUITE(ModuleDataEntity, Cases);

TYPED_TEST(ModuleDataEntity, ComesFromTheRuntimeAsANewOwningEntityOfTheBinding) {
    using I = typename TypeParam::Interface;
    using E = typename TypeParam::Entity;
    dov::kiv::QemFactory factory;
    auto first = factory.template createDataEntity<I>("dds.ps://0/entities");
    auto second = factory.template createDataEntity<I>("dds.ps://0/entities");
    ASSERT_NE(first, nullptr);
    auto* entity = dynamic_cast<E*>(first.get());
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->getDdsSample(), typename TypeParam::Sample{});

    // A sample assigned to one entity reaches neither the other nor a clone taken before.
    auto clone = first->clone();
    *entity = seededSample<typename TypeParam::Sample>(4, 6);
    EXPECT_EQ(entity->getDdsSample(), seededSample<typename TypeParam::Sample>(4, 6));
    EXPECT_EQ(dynamic_cast<const E&>(*second).getDdsSample(), typename TypeParam::Sample{});
    EXPECT_EQ(dynamic_cast<const E&>(*clone).getDdsSample(), typename TypeParam::Sample{});
}

TEST(ModuleDataEntities, OnlyTheTopicTypesHaveEntryPoints) {
    EXPECT_NE(dlsym(RTLD_DEFAULT, "generated_dds_DataEntity_pelkif_VornOutputData"), nullptr);
    EXPECT_NE(dlsym(RTLD_DEFAULT, "generated_dds_DataEntity_wxsimif_DisturbanceParam"), nullptr);
    for (const char* placeholder : {"generated_dds_DataEntity_pelkif_PelkException",
                                    "generated_dds_DataEntity_pelkif_PelkCmds_Handover_In",
                                    "generated_dds_DataEntity_wxsimif_WxSimCmds_StartDisturbance_In"}) {
        EXPECT_EQ(dlsym(RTLD_DEFAULT, placeholder), nullptr) << placeholder;
    }
}

TEST(ModuleDataEntities, VornOutputDataSettersWriteTheMembersOfTheirName) {
    dov::kiv::QemFactory factory;
    auto outputs = factory.createDataEntity<::pelkif::VornOutputData>("dds.ps://0/outputs");
    outputs->setU4FsTt(shared_vector<const float>{1.0f, 2.0f});
    outputs->setMsFsTt(shared_vector<const float>{3.0f, 4.0f});
    outputs->setGp3Cmd(shared_vector<const float>{5.0f, 6.0f});
    outputs->setU5FsTtValid(true);
    outputs->setGp3CmdValid(true);

    generated::dds_::pelkif::VornOutputData expected;
    expected.u4FsTt = {1.0f, 2.0f};
    expected.msFsTt = {3.0f, 4.0f};
    expected.gp3Cmd = {5.0f, 6.0f};
    expected.u5FsTtValid = true;
    expected.gp3CmdValid = true;
    EXPECT_EQ(dynamic_cast<const generated::ddsimpl::pelkif::VornOutputData&>(*outputs).getDdsSample(), expected);
    EXPECT_TRUE(outputs->getGp3CmdValid());
    EXPECT_FALSE(outputs->getGp2CmdValid());
    EXPECT_EQ(outputs->getMsFsTt()[1], 4.0f);
}

TEST(ModuleDataEntities, DisturbanceParamSettersWriteTheMembersOfTheirName) {
    dov::kiv::QemFactory factory;
    auto param = factory.createDataEntity<::wxsimif::DisturbanceParam>("dds.ps://0/disturbance");
    param->setWfDisturbanceFileName("a.txt");
    param->setFieldDisturbanceFileNameGpB("b.txt");
    param->setIterations(3);

    generated::dds_::wxsimif::DisturbanceParam expected;
    expected.wfDisturbanceFileName = "a.txt";
    expected.fieldDisturbanceFileNameGpB = "b.txt";
    expected.iterations = 3;
    EXPECT_EQ(dynamic_cast<const generated::ddsimpl::wxsimif::DisturbanceParam&>(*param).getDdsSample(), expected);
    EXPECT_EQ(param->getFieldDisturbanceFileNameGpA(), "");
    EXPECT_EQ(param->getIterations(), 3u);
}

} // namespace
} // namespace vorn::test::dds

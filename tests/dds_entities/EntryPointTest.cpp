// The data-entity entry points of libkiv-dds-vornif, reached by name and through the runtime.
#include "VornifDdsEntityCases.hpp"

#include <dov/kiv/QemFactory.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

// Each case type supplies the Interface, Entity and Sample that the test below uses.
template <typename Case>
class DataEntityEntryPoint : public ::testing::Test {};

template <typename... Cases>
using Types = ::testing::Types<Cases...>;
using AllCases = generated::ddsimpl::vornif::AllEntityCases<Types>;
// AllEntityCases fills the Types template with its list, so a case added there is tested here
// without further change.
TYPED_TEST_SUITE(DataEntityEntryPoint, AllCases);

TYPED_TEST(DataEntityEntryPoint, GivesANewEmptyEntityOfTheBindingThroughTheRuntime) {
    using I = typename TypeParam::Interface;
    using E = typename TypeParam::Entity;
    dov::kiv::QemFactory factory;
    auto first = factory.createDataEntity<I>("dds.ps://0/entities");
    auto second = factory.createDataEntity<I>("dds.ps://0/entities");
    ASSERT_NE(first, nullptr);
    // The factory returns the interface, so the cast is what proves which binding made the entity.
    const auto* entity = dynamic_cast<const E*>(first.get());
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->getDdsSample(), typename TypeParam::Sample{});
    // Different sample addresses show that each call makes a new entity with a sample of its own.
    EXPECT_NE(&entity->getDdsSample(), &dynamic_cast<const E&>(*second).getDdsSample());
}

// RTLD_DEFAULT searches the global symbol scope, so the first lookup also proves the library is
// loaded there; otherwise the two null results would mean nothing.
TEST(DataEntityEntryPoints, OnlyTheStructuresHaveThem) {
    const std::string prefix = "generated_dds_DataEntity_vornif_";
    EXPECT_NE(dlsym(RTLD_DEFAULT, (prefix + "VornStatusTel").c_str()), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, (prefix + "VornException").c_str()), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, (prefix + "VornCmds_Ping_In").c_str()), nullptr);
}

} // namespace

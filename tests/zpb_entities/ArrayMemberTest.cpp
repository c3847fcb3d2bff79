// Array members: zero-copy views out, copies in, any length.
#include <VornifZpbEntityCases.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zpb_entities {
namespace {

using Values = dov::kiv::shared_vector<const std::uint32_t>;
using Floats = dov::kiv::shared_vector<const float>;

std::vector<std::uint32_t> elements(const Values& v) {
    return std::vector<std::uint32_t>(v.begin(), v.end());
}

TEST(ArrayMember, NewEntityHasEmptyArrays) {
    vornif::zpb::BlockArgsImpl block;
    EXPECT_EQ(block.getValues().size(), 0u);
    EXPECT_EQ(block.getValues().data(), nullptr);
}

TEST(ArrayMember, GetterViewsTheStoredElementsInPlace) {
    vornif::zpb::BlockArgsImpl block;
    block.setValues(Values{1, 2, 3, 4, 5});
    const Values first = block.getValues();
    const Values second = block.getValues();
    EXPECT_EQ(elements(first), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(first.data(), second.data());
}

TEST(ArrayMember, StoresAnyNumberOfElements) {
    for (const Values& values : {Values{}, Values{9}, Values{1, 2, 3, 4, 5, 6, 7}}) {
        vornif::zpb::BlockArgsImpl block;
        block.setBlockName("b");
        block.setValues(Values{8, 8, 8, 8, 8});
        block.setValues(values);
        std::string bytes;
        ASSERT_TRUE(block.toByteArray(bytes));
        vornif::zpb::BlockArgsImpl parsed;
        ASSERT_TRUE(parsed.fromByteArray(bytes));
        EXPECT_EQ(elements(parsed.getValues()), elements(values));
        if (values.empty()) {
            EXPECT_EQ(bytes, std::string("\x0A\x01\x62", 3));
        }
    }
}

TEST(ArrayMember, SwapCopiesLikeTheSetterAndLeavesTheVectorAlone) {
    vornif::zpb::BlockArgsImpl block;
    Values given{7, 8, 9};
    const std::uint32_t* before = given.data();
    block.swapValues(given);
    EXPECT_EQ(given.data(), before);
    EXPECT_EQ(elements(given), (std::vector<std::uint32_t>{7, 8, 9}));
    EXPECT_EQ(elements(block.getValues()), elements(given));
    EXPECT_NE(block.getValues().data(), given.data());
}

TEST(ArrayMember, SettingFromItsOwnViewRewritesInPlace) {
    vornif::zpb::BlockArgsImpl block;
    block.setValues(Values{1, 2, 3, 4, 5});
    const Values view = block.getValues();
    block.setValues(view);
    EXPECT_EQ(elements(block.getValues()), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(block.getValues().data(), view.data());
}

TEST(ArrayMember, SettingFromAnotherEntitysViewCopiesTheElements) {
    vornif::zpb::VornPerformanceControlImpl source;
    source.setMs_fs(Floats{1.5f, -2.5f});
    vornif::zpb::VornPerformanceControlImpl target;
    target.setMs_fs(source.getMs_fs());
    source.setMs_fs(Floats{0.0f, 0.0f});
    EXPECT_EQ(target.getMs_fs(), (Floats{1.5f, -2.5f}));
}

TEST(ArrayMember, ViewStaysReadableAfterTheEntityIsGone) {
    Floats view;
    {
        vornif::zpb::VornPerformanceControlImpl entity;
        entity.setU5_act(Floats{3.0f, 4.0f});
        view = entity.getU5_act();
    }
    EXPECT_EQ(view, (Floats{3.0f, 4.0f}));
}

} // namespace
} // namespace zpb_entities

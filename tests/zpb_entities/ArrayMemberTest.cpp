// Array members: zero-copy views out, copies in, any length.
#include <VornifZpbEntityCases.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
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

// A view kept while its member is replaced by more elements than its buffer holds, by every
// operation that replaces it, goes on showing the elements it was taken with; the entity
// holds the new ones. (Under ASan a view into a freed buffer fails here.)
struct Replacement {
    const char* name;
    void (*replace)(vornif::zpb::VornPerformanceControlImpl& entity, const Floats& longer);
};

void PrintTo(const Replacement& r, std::ostream* os) { *os << r.name; }

class ArrayViewUnderReplacement : public testing::TestWithParam<Replacement> {};

TEST_P(ArrayViewUnderReplacement, ShowsTheElementsItWasTakenWith) {
    vornif::zpb::VornPerformanceControlImpl entity;
    EntityCase<vornif::VornPerformanceControl>::fill(entity, 3);
    entity.setMs_fs(Floats{1.5f, -2.5f});
    const Floats view = entity.getMs_fs();

    const std::vector<float> hundred(100, 7.0f);
    const Floats longer(hundred.begin(), hundred.end());
    GetParam().replace(entity, longer);

    EXPECT_EQ(view, (Floats{1.5f, -2.5f}));
    EXPECT_EQ(entity.getMs_fs(), longer);
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, ArrayViewUnderReplacement,
    testing::Values(
        Replacement{"Setter", [](vornif::zpb::VornPerformanceControlImpl& e, const Floats& v) { e.setMs_fs(v); }},
        Replacement{"Swap",
                    [](vornif::zpb::VornPerformanceControlImpl& e, const Floats& v) {
                        Floats copy = v;
                        e.swapMs_fs(copy);
                    }},
        Replacement{"Copy",
                    [](vornif::zpb::VornPerformanceControlImpl& e, const Floats& v) {
                        vornif::zpb::VornPerformanceControlImpl source;
                        source.copy(e);
                        source.setMs_fs(v);
                        e.copy(source);
                    }},
        Replacement{"FromByteArray",
                    [](vornif::zpb::VornPerformanceControlImpl& e, const Floats& v) {
                        vornif::zpb::VornPerformanceControlImpl source;
                        source.copy(e);
                        source.setMs_fs(v);
                        std::string bytes;
                        ASSERT_TRUE(source.toByteArray(bytes));
                        ASSERT_TRUE(e.fromByteArray(bytes));
                    }}),
    [](const testing::TestParamInfo<Replacement>& info) { return std::string(info.param.name); });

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

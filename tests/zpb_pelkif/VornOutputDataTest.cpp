// The VornOutputData entity: its wire form, clone, copy from any implementation, and the
// data-entity entry point.

#include <PelkifZpbEntityCases.hpp>

#include <pelkif/zpb/VornOutputDataImpl.hpp>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Case = zpb_entities::EntityCase<pelkif::VornOutputData>;
using pelkif::zpb::VornOutputDataImpl;

// Looks the factory up by name among the symbols loaded with the running program, so the symbol
// has to be exported. The expectation does not stop the function: with no symbol it returns null,
// which the caller must check.
std::unique_ptr<pelkif::VornOutputData> fromEntryPoint() {
    using Factory = pelkif::VornOutputData* (*)();
    void* self = dlopen(nullptr, RTLD_NOW);
    auto factory = reinterpret_cast<Factory>(dlsym(self, "generated_zpb_DataEntity_pelkif_VornOutputData"));
    EXPECT_NE(factory, nullptr);
    return std::unique_ptr<pelkif::VornOutputData>(factory ? factory() : nullptr);
}

TEST(VornOutputData, FreshEntityEncodesToNothingWhichDoesNotParseForLackOfTheFlags) {
    auto fresh = fromEntryPoint();
    ASSERT_NE(fresh, nullptr);
    auto& entity = dynamic_cast<VornOutputDataImpl&>(*fresh);
    // The old content shows that encoding replaces the string: appending would leave five bytes
    // behind and fail the next check.
    std::string bytes = "stale";
    ASSERT_TRUE(entity.toByteArray(bytes));
    EXPECT_TRUE(bytes.empty());
    VornOutputDataImpl parsed;
    EXPECT_FALSE(parsed.fromByteArray(bytes));
}

TEST(VornOutputData, CloneMarksEveryFlagPresentSoThatItParses) {
    VornOutputDataImpl fresh;
    auto clone = fresh.clone();
    std::string bytes;
    ASSERT_TRUE(dynamic_cast<VornOutputDataImpl&>(*clone).toByteArray(bytes));
    // The length is spelled out because the second byte is zero: without it the string would end
    // after one byte instead of holding all 12.
    EXPECT_EQ(bytes, std::string("\x38\x00\x40\x00\x48\x00\x50\x00\x58\x00\x60\x00", 12));
    VornOutputDataImpl parsed;
    EXPECT_TRUE(parsed.fromByteArray(bytes.data(), bytes.size()));
}

TEST(VornOutputData, ArraysOfAnyLengthTravelWhole) {
    VornOutputDataImpl entity;
    Case::fill(entity, 3);
    // Set after the fill, so that lengths 5 and 0 are the ones encoded.
    entity.setU4FsTt(dov::kiv::shared_vector<const float>{1.f, 2.f, 3.f, 4.f, 5.f});
    entity.setGp3Cmd(dov::kiv::shared_vector<const float>{});
    zmq::message_t bytes;
    ASSERT_TRUE(entity.toByteArray(bytes));
    VornOutputDataImpl parsed;
    ASSERT_TRUE(parsed.fromByteArray(static_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(parsed.getU4FsTt().size(), 5u);
    EXPECT_EQ(parsed.getGp3Cmd().size(), 0u);
    Case::expectSame(parsed, entity);
}

// The argument still holding -0.25 rules out a real swap, and the differing data pointers rule out
// a shared buffer.
TEST(VornOutputData, SwapStoresACopyAndLeavesTheArgument) {
    VornOutputDataImpl entity;
    dov::kiv::shared_vector<const float> values{0.5f, -0.25f};
    entity.swapGp1Cmd(values);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1], -0.25f);
    ASSERT_EQ(entity.getGp1Cmd().size(), 2u);
    EXPECT_NE(entity.getGp1Cmd().data(), values.data());
}

TEST(VornOutputData, CopyTakesEveryMemberOfAnotherImplementation) {
    Case::Plain plain;
    Case::fill(plain, 7);
    VornOutputDataImpl entity;
    entity.copy(plain);
    Case::expectSame(entity, plain);
    // Parsing fails when the flags are missing, so this round trip shows that the copy also marked
    // them present.
    std::string bytes;
    ASSERT_TRUE(entity.toByteArray(bytes));
    VornOutputDataImpl parsed;
    EXPECT_TRUE(parsed.fromByteArray(bytes));
}

TEST(VornOutputData, HasNoKey) {
    VornOutputDataImpl entity;
    EXPECT_FALSE(entity.hasKey());
    // Without a key, even an entity compared with itself does not match.
    EXPECT_FALSE(entity.keyEquals(entity));
}

} // namespace

// Behaviour every zpb entity shares, checked over every vornif structure.
#include <VornifZpbEntityCases.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zpb_entities {
namespace {

// Bytes of a new entity: nothing, except that the nested members of a parent are present
// from construction as empty sub-messages.
template <typename T>
std::string newEntityBytes() {
    return {};
}

template <>
std::string newEntityBytes<vornif::VornStatusTel>() {
    return std::string("\x22\x00\x2A\x00\x32\x00\x3A\x00", 8);
}

template <>
std::string newEntityBytes<vornif::VornNetworkPerformanceTel>() {
    std::string bytes;
    for (int field = 3; field <= 20; ++field) {
        const int tag = (field << 3) | 2;
        if (tag < 0x80) {
            bytes += static_cast<char>(tag);
        } else {
            bytes += static_cast<char>((tag & 0x7F) | 0x80);
            bytes += static_cast<char>(tag >> 7);
        }
        bytes += '\0';
    }
    return bytes;
}

std::string bytesOf(const zmq::message_t& message) {
    return std::string(static_cast<const char*>(message.data()), message.size());
}

template <typename T>
class ZpbEntityTable : public ::testing::Test {
protected:
    using Case = EntityCase<T>;
    using Impl = typename Case::Impl;
    using Plain = typename Case::Plain;

    static std::string bytes(const Impl& entity) {
        std::string out;
        EXPECT_TRUE(entity.toByteArray(out));
        return out;
    }
};

TYPED_TEST_SUITE(ZpbEntityTable, AllEntityTypes);

TYPED_TEST(ZpbEntityTable, RoundTripsEveryMemberBitForBitThroughBothByteForms) {
    using Impl = typename TestFixture::Impl;
    for (unsigned seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(seed);
        Impl source;
        TestFixture::Case::fill(source, seed);

        std::string asString;
        ASSERT_TRUE(source.toByteArray(asString));
        Impl fromString;
        ASSERT_TRUE(fromString.fromByteArray(asString));
        TestFixture::Case::expectSame(fromString, source);

        // A message that held more before is resized to exactly the encoding.
        zmq::message_t asMessage(std::string(asString.size() + 64, '#'));
        ASSERT_TRUE(source.toByteArray(asMessage));
        EXPECT_EQ(bytesOf(asMessage), asString);
        Impl fromMessage;
        ASSERT_TRUE(fromMessage.fromByteArray(asMessage.data(), asMessage.size()));
        TestFixture::Case::expectSame(fromMessage, source);
    }
}

TYPED_TEST(ZpbEntityTable, NewEntityHoldsDefaultsAndSerialisesToBytesThatDoNotParse) {
    using Impl = typename TestFixture::Impl;
    Impl entity;
    TestFixture::Case::expectSame(entity, typename TestFixture::Plain());

    const std::string expected = newEntityBytes<TypeParam>();
    EXPECT_EQ(TestFixture::bytes(entity), expected);
    zmq::message_t message;
    ASSERT_TRUE(entity.toByteArray(message));
    EXPECT_EQ(bytesOf(message), expected);

    Impl other;
    EXPECT_FALSE(other.fromByteArray(expected));
    EXPECT_FALSE(other.fromByteArray(expected.data(), expected.size()));
}

TYPED_TEST(ZpbEntityTable, CloneCarriesEveryMemberAndIsIndependent) {
    using Impl = typename TestFixture::Impl;
    Impl source;
    TestFixture::Case::fill(source, 4);
    std::unique_ptr<TypeParam> clone = source.clone();
    ASSERT_NE(dynamic_cast<Impl*>(clone.get()), nullptr);
    TestFixture::Case::expectSame(*clone, source);

    TestFixture::Case::fill(source, 5);
    Impl expected;
    TestFixture::Case::fill(expected, 4);
    TestFixture::Case::expectSame(*clone, expected);

    // Cloning marks every member present, so even a clone of a new entity is a complete sample.
    Impl fresh;
    std::string bytes;
    ASSERT_TRUE(dynamic_cast<Impl&>(*fresh.clone()).toByteArray(bytes));
    Impl parsed;
    EXPECT_TRUE(parsed.fromByteArray(bytes));
    TestFixture::Case::expectSame(parsed, fresh);
}

TYPED_TEST(ZpbEntityTable, CopiesEveryMemberFromAPlainImplementation) {
    using Impl = typename TestFixture::Impl;
    typename TestFixture::Plain plain;
    TestFixture::Case::fill(plain, 2);
    Impl entity;
    entity.copy(plain);
    TestFixture::Case::expectSame(entity, plain);

    Impl parsed;
    ASSERT_TRUE(parsed.fromByteArray(TestFixture::bytes(entity)));
    TestFixture::Case::expectSame(parsed, plain);
}

TYPED_TEST(ZpbEntityTable, CopyFromItselfKeepsValuesAndCompletesTheSample) {
    using Impl = typename TestFixture::Impl;
    Impl entity;
    entity.copy(entity);
    TestFixture::Case::expectSame(entity, typename TestFixture::Plain());
    Impl parsed;
    EXPECT_TRUE(parsed.fromByteArray(TestFixture::bytes(entity)));
}

TYPED_TEST(ZpbEntityTable, HasNoKey) {
    using Impl = typename TestFixture::Impl;
    Impl entity;
    TestFixture::Case::fill(entity, 1);
    EXPECT_FALSE(entity.hasKey());
    EXPECT_FALSE(entity.keyEquals(entity));
    std::unique_ptr<TypeParam> key = entity.cloneKey();
    auto* keyEntity = dynamic_cast<Impl*>(key.get());
    ASSERT_NE(keyEntity, nullptr);
    EXPECT_EQ(TestFixture::bytes(*keyEntity), newEntityBytes<TypeParam>());
}

TYPED_TEST(ZpbEntityTable, EntryPointHandsOutANewIndependentEntity) {
    using Impl = typename TestFixture::Impl;
    using Factory = TypeParam* (*)();
    auto factory = reinterpret_cast<Factory>(dlsym(RTLD_DEFAULT, TestFixture::Case::entryPoint));
    ASSERT_NE(factory, nullptr) << TestFixture::Case::entryPoint << " is not exported";

    std::unique_ptr<TypeParam> first(factory());
    std::unique_ptr<TypeParam> second(factory());
    ASSERT_NE(dynamic_cast<Impl*>(first.get()), nullptr);
    ASSERT_NE(dynamic_cast<Impl*>(second.get()), nullptr);
    TestFixture::Case::fill(*first, 3);
    TestFixture::Case::expectSame(*second, typename TestFixture::Plain());
    EXPECT_EQ(TestFixture::bytes(dynamic_cast<Impl&>(*second)), newEntityBytes<TypeParam>());
}

TYPED_TEST(ZpbEntityTable, RefusesAByteRangeLongerThanTheParserTakes) {
    using Impl = typename TestFixture::Impl;
    Impl source;
    TestFixture::Case::fill(source, 0);
    const std::string bytes = TestFixture::bytes(source);
    // Cut to 32 bits this length would be exactly the encoding, which parses.
    const std::size_t tooLong = (std::size_t{1} << 32) + bytes.size();
    Impl target;
    EXPECT_FALSE(target.fromByteArray(bytes.data(), tooLong));
    EXPECT_TRUE(target.fromByteArray(bytes.data(), bytes.size()));
}

} // namespace
} // namespace zpb_entities

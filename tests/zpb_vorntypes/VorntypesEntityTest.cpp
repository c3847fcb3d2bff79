// The vorntypes entities as the library exports them: every structure round trips, complete
// samples have their fixed wire sizes, the entry points hand out the binding's entities, each
// topic type carries its own identity, and enumeration setters keep out what no receiver
// could read.
#include <VorntypesZpbEntityCases.hpp>

#include <vorntypes/zpb/ZpbTypeHashes.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zpb_entities {
namespace {

// Runs each test below once for every type in AllEntityTypes. What differs between types, such as
// the symbol name, the implementation class and the fill and compare steps, comes from EntityCase.
template <typename T>
class VorntypesEntity : public ::testing::Test {
protected:
    using Case = EntityCase<T>;

    // A new entity through the library's exported data-entity entry point, as the runtime
    // obtains it.
    static std::unique_ptr<T> fromEntryPoint() {
        using Factory = T* (*)();
        // Looks the symbol up by name among the objects already loaded into the process, so the
        // library must be loaded with its symbols visible. The cast is unchecked: Factory has to
        // match the exported signature.
        auto factory = reinterpret_cast<Factory>(dlsym(RTLD_DEFAULT, Case::entryPoint));
        EXPECT_NE(factory, nullptr) << Case::entryPoint;
        // The caller owns the new entity. A missing symbol gives an empty pointer, which is why
        // the tests assert on the result before using it.
        return std::unique_ptr<T>(factory ? factory() : nullptr);
    }
};

TYPED_TEST_SUITE(VorntypesEntity, AllEntityTypes);

TYPED_TEST(VorntypesEntity, EntryPointMakesANewEmptyEntityOfTheBinding) {
    using Case = typename TestFixture::Case;
    auto entity = TestFixture::fromEntryPoint();
    ASSERT_TRUE(entity);
    EXPECT_NE(dynamic_cast<typename Case::Impl*>(entity.get()), nullptr);
    auto other = TestFixture::fromEntryPoint();
    ASSERT_TRUE(other);
    // Both entities are alive here, so different addresses prove two objects; had the first been
    // freed, its address could have been reused.
    EXPECT_NE(entity.get(), other.get());
    Case::expectSame(*entity, typename Case::Plain());
}

TYPED_TEST(VorntypesEntity, RoundTripsEveryMemberThroughBothByteForms) {
    using Case = typename TestFixture::Case;
    // The seed selects the contents that fill writes; seed 1 gives the arrays their declared
    // lengths.
    for (unsigned seed = 0; seed < 3; ++seed) {
        SCOPED_TRACE(seed);
        typename Case::Impl source;
        Case::fill(source, seed);

        std::string text;
        ASSERT_TRUE(source.toByteArray(text));
        auto fromText = TestFixture::fromEntryPoint();
        ASSERT_TRUE(fromText);
        // The byte functions are called on the implementation class. Casting to a reference throws
        // if the entry point returned another class, which fails the test.
        auto& fromTextEntity = dynamic_cast<typename Case::Impl&>(*fromText);
        ASSERT_TRUE(fromTextEntity.fromByteArray(text));
        Case::expectSame(*fromText, source);

        zmq::message_t frame;
        ASSERT_TRUE(source.toByteArray(frame));
        // Both forms must give identical bytes, so the decode below differs from the first only in
        // taking a pointer and a length.
        ASSERT_EQ(frame.to_string(), text);
        typename Case::Impl fromFrame;
        ASSERT_TRUE(fromFrame.fromByteArray(frame.data(), frame.size()));
        Case::expectSame(fromFrame, source);
    }
}

// Every structure has required members, so neither nothing nor a new entity's encoding (its
// nested members present but empty) is a sample.
TYPED_TEST(VorntypesEntity, NeitherEmptyBytesNorANewEntityAreASample) {
    typename TestFixture::Case::Impl entity;
    std::string bytes;
    ASSERT_TRUE(entity.toByteArray(bytes));
    // Encoding succeeds even though required members are unset. A type without nested members
    // gives no bytes at all, while one with them still writes a tag and a zero length for each.
    EXPECT_EQ(bytes.empty(), !TestFixture::Case::hasNested);
    typename TestFixture::Case::Impl target;
    EXPECT_FALSE(target.fromByteArray(bytes));
    EXPECT_FALSE(target.fromByteArray(nullptr, 0));
}

// Every member set and every array at its declared length (fill with a seed of 1 gives the
// declared lengths).
struct EncodedSize {
    // Serves as the failure message and as the test name, so it must be unique and a valid test
    // name.
    const char* type;
    // A function and not a number, so that the entity is filled and encoded while the test runs
    // and not while the parameters are being registered.
    std::function<std::size_t()> size;
    std::size_t expected;
};

template <typename T>
std::size_t encodedSizeOfComplete() {
    typename EntityCase<T>::Impl entity;
    EntityCase<T>::fill(entity, 1);
    std::string bytes;
    EXPECT_TRUE(entity.toByteArray(bytes));
    return bytes.size();
}

class CompleteSampleSize : public ::testing::TestWithParam<EncodedSize> {};

TEST_P(CompleteSampleSize, MatchesTheWireLayout) {
    EXPECT_EQ(GetParam().size(), GetParam().expected) << GetParam().type;
}

// The sizes follow from the members. CentError has three floats of 5 bytes and a flag of 2, giving
// 17. As a nested record it takes 19 with tag and length, so the 82840 bytes of SimCentErrors are
// 4360 records: 4 single children and 4356 array elements. A changed number here means that the
// wire layout has changed.
INSTANTIATE_TEST_SUITE_P(
    Vorntypes, CompleteSampleSize,
    ::testing::Values(EncodedSize{"InterfaceControlArgs", &encodedSizeOfComplete<vorntypes::InterfaceControlArgs>, 4},
                      EncodedSize{"Dummy", &encodedSizeOfComplete<vorntypes::Dummy>, 2},
                      EncodedSize{"VornMode", &encodedSizeOfComplete<vorntypes::VornMode>, 4},
                      EncodedSize{"RefPos", &encodedSizeOfComplete<vorntypes::RefPos>, 20},
                      EncodedSize{"CentOpt", &encodedSizeOfComplete<vorntypes::CentOpt>, 15},
                      EncodedSize{"CentError", &encodedSizeOfComplete<vorntypes::CentError>, 17},
                      EncodedSize{"SimCentErrors", &encodedSizeOfComplete<vorntypes::SimCentErrors>, 82840},
                      EncodedSize{"FieldStablizationTopicIn",
                                  &encodedSizeOfComplete<vorntypes::FieldStablizationTopicIn>, 169},
                      EncodedSize{"FieldStablizationTopicOut",
                                  &encodedSizeOfComplete<vorntypes::FieldStablizationTopicOut>, 202},
                      EncodedSize{"HafoTopicIn", &encodedSizeOfComplete<vorntypes::HafoTopicIn>, 651},
                      EncodedSize{"HafoTopicOut", &encodedSizeOfComplete<vorntypes::HafoTopicOut>, 273}),
    [](const ::testing::TestParamInfo<EncodedSize>& info) { return std::string(info.param.type); });

TEST(CompleteSampleSize, RefPosIsWrittenAsFourByteValues) {
    vorntypes::zpb::RefPosImpl entity;
    entity.setRefPosX(1);
    entity.setRefPosY(2);
    entity.setCentBoxWidth(3);
    entity.setCentBoxHeight(4);
    std::string bytes;
    ASSERT_TRUE(entity.toByteArray(bytes));
    // The tags 0x0D, 0x15, 0x1D and 0x25 are fields 1 to 4 with a fixed four-byte value, low byte
    // first. Varints would take only 2 bytes per member for numbers this small. The length of 20
    // is needed because the literal contains zero bytes, at which the string would otherwise end.
    EXPECT_EQ(bytes, std::string("\x0D\x01\x00\x00\x00\x15\x02\x00\x00\x00\x1D\x03\x00\x00\x00\x25\x04\x00\x00\x00", 20));
}

// The identity each topic type's publisher writes and its subscribers compare: peers of other
// builds know the types by these values.
TEST(TopicTypeHash, EachVorntypesTopicTypeCarriesItsOwnIdentity) {
    using dov::kiv::zpb::detail::ps::ZpbTypeHash;
    // The values are written out as literals, so a change to any type's identity shows up here
    // even if both ends of the same build still agree.
    EXPECT_EQ(ZpbTypeHash<vorntypes::InterfaceControlArgs>::value, 0xBA02E1E8u);
    EXPECT_EQ(ZpbTypeHash<vorntypes::Dummy>::value, 0xCEA0902Cu);
    EXPECT_EQ(ZpbTypeHash<vorntypes::VornMode>::value, 0xA2794C0Eu);
    EXPECT_EQ(ZpbTypeHash<vorntypes::RefPos>::value, 0x67C91967u);
    EXPECT_EQ(ZpbTypeHash<vorntypes::CentOpt>::value, 0x920890A6u);
    EXPECT_EQ(ZpbTypeHash<vorntypes::CentError>::value, 0x92EDE413u);
    EXPECT_EQ(ZpbTypeHash<vorntypes::SimCentErrors>::value, 0x0C5E8FF9u);
    EXPECT_EQ(ZpbTypeHash<vorntypes::FieldStablizationTopicIn>::value, 0xF7CDF808u);
    EXPECT_EQ(ZpbTypeHash<vorntypes::FieldStablizationTopicOut>::value, 0xF8D457E0u);
    EXPECT_EQ(ZpbTypeHash<vorntypes::HafoTopicIn>::value, 0xE043B579u);
    EXPECT_EQ(ZpbTypeHash<vorntypes::HafoTopicOut>::value, 0x72C23DD8u);
}

// An enumeration member given a number that is no enumerator: the setter refuses it and the
// member keeps its last value, so the entity never encodes a sample every receiver drops.
struct OutOfRange {
    const char* member;
    // Takes a plain int so that one test can serve members of different enumeration types; each
    // lambda casts to its own type.
    std::function<void(int)> set;
    std::function<int()> get;
    // The highest enumerator, not the most recent value: the test expects the number after it to
    // be refused.
    int lastValid;
};

class EnumerationSetter : public ::testing::TestWithParam<OutOfRange> {};

TEST_P(EnumerationSetter, RefusesANumberOutsideTheEnumerationAndKeepsTheMember) {
    const OutOfRange& member = GetParam();
    // Gives the member a known value first, so that a refused call which still changed it would be
    // noticed.
    member.set(member.lastValid);
    ASSERT_EQ(member.get(), member.lastValid);
    // Tries the number just past the end, a negative one and one far outside. For controlMode,
    // whose last enumerator is 5, these are 6, -1 and 1000.
    for (int invalid : {member.lastValid + 1, -1, 1000}) {
        SCOPED_TRACE(invalid);
        EXPECT_THROW(member.set(invalid), dov::kiv::KivException);
        EXPECT_EQ(member.get(), member.lastValid);
    }
}

// These entities live at namespace scope so that the lambdas below can reach them without a
// capture. Cases on the same entity share its state, which works because each touches only its own
// member and sets it to a valid value before checking.
const auto modeEntity = std::make_shared<vorntypes::zpb::VornModeImpl>();
const auto argsEntity = std::make_shared<vorntypes::zpb::InterfaceControlArgsImpl>();
const auto dummyEntity = std::make_shared<vorntypes::zpb::DummyImpl>();

INSTANTIATE_TEST_SUITE_P(
    Vorntypes, EnumerationSetter,
    ::testing::Values(
        OutOfRange{"controlMode", [](int v) { modeEntity->setControlMode(static_cast<vorntypes::CtrlMode>(v)); },
                   [] { return static_cast<int>(modeEntity->getControlMode()); }, 5},
        OutOfRange{"activeCameraFs", [](int v) { modeEntity->setActiveCameraFs(static_cast<vorntypes::Camera>(v)); },
                   [] { return static_cast<int>(modeEntity->getActiveCameraFs()); }, 8},
        OutOfRange{"system", [](int v) { argsEntity->setSystem(static_cast<vorntypes::TelescopeSystem>(v)); },
                   [] { return static_cast<int>(argsEntity->getSystem()); }, 14},
        OutOfRange{"direction", [](int v) { argsEntity->setDirection(static_cast<vorntypes::DataFlow>(v)); },
                   [] { return static_cast<int>(argsEntity->getDirection()); }, 3},
        OutOfRange{"dummy_param",
                   [](int v) { dummyEntity->setDummy_param(static_cast<vorntypes::TelescopeSystem>(v)); },
                   [] { return static_cast<int>(dummyEntity->getDummy_param()); }, 14}),
    [](const ::testing::TestParamInfo<OutOfRange>& info) { return std::string(info.param.member); });

} // namespace
} // namespace zpb_entities

// Enumeration members hold only values of their enumeration.
#include <VornifZpbEntityCases.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace zpb_entities {
namespace {

struct EnumCase {
    std::string name;
    // Sets the member to `value` on a new entity whose member holds 1, then tells what it holds.
    std::function<unsigned(unsigned value)> setAndRead;
    // Copies into a new entity from a plain implementation whose member holds `value`.
    std::function<void(unsigned value)> copyFromPlain;
    unsigned count;
    // Bytes of a complete sample whose enumeration field holds `value` (below 128).
    std::function<std::string(unsigned value)> bytesWith;
    std::function<bool(const std::string& bytes)> parses;
};

template <typename T, typename E>
EnumCase enumCase(const std::string& name, E (T::*get)() const, void (T::*set)(E), unsigned count,
                  std::string (*bytesWith)(unsigned)) {
    using Case = EntityCase<T>;
    return EnumCase{
        name,
        [get, set](unsigned value) {
            typename Case::Impl entity;
            (entity.*set)(static_cast<E>(1));
            try {
                (entity.*set)(static_cast<E>(value));
            } catch (...) {
                EXPECT_EQ(static_cast<unsigned>((entity.*get)()), 1u);
                throw;
            }
            return static_cast<unsigned>((entity.*get)());
        },
        [set](unsigned value) {
            typename Case::Plain plain;
            (plain.*set)(static_cast<E>(value));
            typename Case::Impl entity;
            entity.copy(plain);
        },
        count, bytesWith,
        [](const std::string& bytes) {
            typename Case::Impl entity;
            return entity.fromByteArray(bytes);
        }};
}

void PrintTo(const EnumCase& c, std::ostream* os) {
    *os << c.name;
}

std::string startGuidingBytes(unsigned camera) {
    return std::string{'\x08', static_cast<char>(camera), '\x10', '\x01'};
}

std::string withDouble(std::string bytes, char tag) {
    bytes += tag;
    bytes += std::string(8, '\0');
    return bytes;
}

std::string injectDisturbanceBytes(unsigned point) {
    return withDouble(std::string{'\x08', static_cast<char>(point)}, '\x11');
}

std::string recordTelemBytes(unsigned point) {
    return withDouble(withDouble(std::string{'\x08', static_cast<char>(point)}, '\x11'), '\x19');
}

class EnumMember : public ::testing::TestWithParam<EnumCase> {};

TEST_P(EnumMember, StoresEveryEnumerator) {
    for (unsigned value = 0; value < GetParam().count; ++value) {
        EXPECT_EQ(GetParam().setAndRead(value), value);
    }
}

TEST_P(EnumMember, RefusesValuesOutsideTheEnumeration) {
    for (unsigned value : {GetParam().count, GetParam().count + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        EXPECT_THROW(GetParam().setAndRead(value), dov::kiv::KivException);
        EXPECT_THROW(GetParam().copyFromPlain(value), dov::kiv::KivException);
    }
}

TEST_P(EnumMember, BytesWithAValueOutsideTheEnumerationDoNotParse) {
    const EnumCase& c = GetParam();
    EXPECT_TRUE(c.parses(c.bytesWith(c.count - 1)));
    EXPECT_FALSE(c.parses(c.bytesWith(c.count)));
    EXPECT_FALSE(c.parses(c.bytesWith(127)));
}

INSTANTIATE_TEST_SUITE_P(
    Vornif, EnumMember,
    ::testing::Values(enumCase<vornif::StartGuidingArgs>("camera", &vornif::StartGuidingArgs::getCamera,
                                                         &vornif::StartGuidingArgs::setCamera, 9, startGuidingBytes),
                      enumCase<vornif::InjectDisturbanceArgs>(
                          "injectionPoint", &vornif::InjectDisturbanceArgs::getInjectionPoint,
                          &vornif::InjectDisturbanceArgs::setInjectionPoint, 5, injectDisturbanceBytes),
                      enumCase<vornif::RecordTelemArgs>("recordingPoint", &vornif::RecordTelemArgs::getRecordingPoint,
                                                        &vornif::RecordTelemArgs::setRecordingPoint, 6,
                                                        recordTelemBytes)),
    [](const ::testing::TestParamInfo<EnumCase>& info) { return info.param.name; });

} // namespace
} // namespace zpb_entities

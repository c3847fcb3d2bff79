// The instance handle of a keyed sample from the octets its key members write: taken as they
// are when they fit the handle, their MD5 digest otherwise or when asked for, however many
// octets the key takes, and no handle when the key cannot be written.

#include <kiv/dds/detail/binding/KeyHash.hpp>

#include <fastcdr/exceptions/BadParamException.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace vorn::test::dds {
namespace {

namespace binding = dov::kiv::dds::detail::binding;
using eprosima::fastdds::rtps::InstanceHandle_t;
using Octets = std::array<uint8_t, 16>;

// Writes the octets of the string at `key` as the key members would.
void writeOctets(eprosima::fastcdr::Cdr& cdr, const void* key) {
    const auto& octets = *static_cast<const std::string*>(key);
    cdr.serialize_array(reinterpret_cast<const uint8_t*>(octets.data()), octets.size());
}

Octets hex(const char* digits) {
    Octets out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoi(std::string(digits + 2 * i, 2), nullptr, 16));
    }
    return out;
}

Octets plain(const std::string& key) {
    Octets out{};
    for (size_t i = 0; i < key.size(); ++i) {
        out[i] = static_cast<uint8_t>(key[i]);
    }
    return out;
}

struct KeyCase {
    const char* name;
    std::string key;
    bool forceMd5;
    bool keyFitsHandle;
    Octets handle;
};

std::ostream& operator<<(std::ostream& out, const KeyCase& c) {
    return out << c.name;
}

class KeyHashes : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyHashes, TakeTheKeyAsItIsOrItsDigest) {
    const KeyCase& c = GetParam();
    InstanceHandle_t handle;
    for (size_t i = 0; i < 16; ++i) {
        handle.value[i] = 0xAB;
    }
    ASSERT_TRUE(binding::computeKeyHash(&c.key, &writeOctets, handle, c.forceMd5, c.keyFitsHandle));
    EXPECT_TRUE(handle.isDefined());
    for (size_t i = 0; i < c.handle.size(); ++i) {
        EXPECT_EQ(handle.value[i], c.handle[i]) << "octet " << i;
    }
}

// The digests are MD5's of the key's octets.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyHashes,
    ::testing::Values(KeyCase{"short_padded_with_zeros", "abc", false, true, plain("abc")},
                      KeyCase{"sixteen_octets_as_they_are", "0123456789abcdef", false, true, plain("0123456789abcdef")},
                      KeyCase{"seventeen_octets_digested", "0123456789abcdefX", false, true,
                              hex("1b05aba914a8b12315c7ee52b42f3d35")},
                      KeyCase{"digest_asked_for", "abc", true, true, hex("900150983cd24fb0d6963f7d28e17f72")},
                      KeyCase{"type_whose_key_may_not_fit", "0123456789abcdef", false, false,
                              hex("4032af8d61035123906e58e067140cc5")},
                      KeyCase{"longer_than_the_first_buffer", std::string(100, 'k'), false, true,
                              hex("1c3658dd5da9a0f59f57e455b7b15f4f")}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(KeyHash, AKeyThatCannotBeWrittenGivesNoHandle) {
    const binding::KeyWriter refusing = [](eprosima::fastcdr::Cdr&, const void*) {
        throw eprosima::fastcdr::exception::BadParamException("The string contains null characters");
    };
    InstanceHandle_t handle;
    EXPECT_FALSE(binding::computeKeyHash(nullptr, refusing, handle, false, true));
    EXPECT_FALSE(handle.isDefined());
}

} // namespace
} // namespace vorn::test::dds

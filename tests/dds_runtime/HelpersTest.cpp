/*
 * Checks small DDS helpers by direct calls, without creating a participant. One group joins a
 * profile name from the library property and the kind of entity; the other converts between chrono
 * values and Fast DDS times. The tests share no state, so their order does not matter.
 */
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/Properties.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace dov::kiv;
using dov::kiv::dds::detail::ProfileType;

TEST(ProfileName, JoinsTheLibraryAndTheKind) {
    const Kiv::Properties properties{{"dds.qos.profile.library", "vorn"}};
    const std::pair<ProfileType, const char*> cases[] = {{ProfileType::TOPIC, "vorn::topic"},
                                                         {ProfileType::DATA_WRITER, "vorn::writer"},
                                                         {ProfileType::PUBLISHER, "vorn::publisher"},
                                                         {ProfileType::DATA_READER, "vorn::reader"},
                                                         {ProfileType::SUBSCRIBER, "vorn::subscriber"}};
    for (const auto& [type, expected] : cases) {
        EXPECT_EQ(dds::detail::getProfileNameByProfileType(type, properties), expected);
    }
    // An empty library is allowed and drops the "::" as well, unlike a missing one, which throws.
    EXPECT_EQ(dds::detail::getProfileNameByProfileType(ProfileType::DATA_WRITER, {{"dds.qos.profile.library", ""}}),
              "writer");
}

TEST(ProfileName, RefusesAMissingLibraryOrAnUnknownKind) {
    EXPECT_THROW(dds::detail::getProfileNameByProfileType(ProfileType::TOPIC, {}), KivException);
    // The library is present here, so only the unknown kind can cause the exception.
    EXPECT_THROW(dds::detail::getProfileNameByProfileType(static_cast<ProfileType>(6), {{"dds.qos.profile.library", "v"}}),
                 KivException);
}

TEST(DdsTime, ConvertsDurationsForFastDds) {
    using namespace std::chrono;
    const auto split = [](nanoseconds d) {
        const auto t = dds::detail::ToDdsDurationT(d);
        return std::make_pair(t.seconds, t.nanosec);
    };
    // 1500 ms splits into 1 s and the remaining 500,000,000 ns.
    EXPECT_EQ(split(milliseconds(1500)), std::make_pair(1, 500000000u));
    EXPECT_EQ(split(nanoseconds(7)), std::make_pair(0, 7u));
    // A negative duration becomes zero instead of wrapping in the unsigned nanosecond field.
    EXPECT_EQ(split(nanoseconds(-5)), std::make_pair(0, 0u));
    // The maximum is about 9.2 billion seconds, more than the 32-bit seconds field can hold, so it
    // maps to infinite.
    EXPECT_EQ(dds::detail::ToDdsDurationT(nanoseconds::max()), eprosima::fastdds::dds::c_TimeInfinite);
}

TEST(DdsTime, ReadsASourceTimestampOnTheSystemClock) {
    // Fast DDS keeps fractions of 2^-32 s, so a nanosecond may be lost on the way.
    const eprosima::fastdds::rtps::Time_t time(eprosima::fastdds::dds::Time_t(1700000000, 250u));
    const auto point = dds::detail::ToSysTime(time);
    const long long nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count();
    // 250 ns is about 1073.74 units of 2^-32 s; cut to 1073 units it is 249.83 ns, which can come
    // back as 249.
    EXPECT_LE(std::llabs(nanoseconds - (1700000000LL * 1000000000LL + 250)), 1);
}

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/ReplyTimeQoS.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <network/uri.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <set>
#include <string>

using namespace dov::kiv;

struct LongCase {
    const char* value;
    long expected;
};

std::ostream& operator<<(std::ostream& out, const LongCase& c) {
    return out << '"' << c.value << '"';
}

class LongPropertyTest : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongPropertyTest, ReadsWholeNumbers) {
    const Kiv::Properties properties{{"key", GetParam().value}};
    EXPECT_EQ(util::getLongProperty(properties, "key", 7), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, LongPropertyTest,
                         ::testing::Values(LongCase{"250", 250}, LongCase{"-3", -3}, LongCase{"0", 0},
                                           LongCase{"9223372036854775807", 9223372036854775807L}));

TEST(LongProperty, AbsentKeyGivesDefault) {
    EXPECT_EQ(util::getLongProperty({}, "zpb.ps.slowJoinerDelayMs", 42), 42);
}

TEST(LongProperty, TextThatIsNoWholeNumberGivesTheDefaultAndAWarning) {
    for (const char* value : {"", "12ms", "1.5", "abc", "99999999999999999999"}) {
        dov::kiv::testing::LogCapture log("qem.kiv.common");
        EXPECT_EQ(util::getLongProperty({{"dds.wait_for_ack.timeout_ms", value}}, "dds.wait_for_ack.timeout_ms", 5000),
                  5000)
            << "'" << value << "'";
        EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "dds.wait_for_ack.timeout_ms")) << "'" << value << "'";
    }
}

TEST(BoolProperty, ReadsTheUsualSpellingsAndRefusesOthers) {
    for (const char* yes : {"true", "TRUE", "1", "yes", "on"}) {
        EXPECT_TRUE(util::getKivBoolProperty({{"k", yes}}, "k", false)) << yes;
    }
    for (const char* no : {"false", "False", "0", "no", "off"}) {
        EXPECT_FALSE(util::getKivBoolProperty({{"k", no}}, "k", true)) << no;
    }
    EXPECT_TRUE(util::getKivBoolProperty({}, "k", true));
    EXPECT_THROW(util::getKivBoolProperty({{"k", "maybe"}}, "k", false), KivException);
}

TEST(TopicNameHash, IsFnv1aOfTheBytes) {
    EXPECT_EQ(util::topicNameHash(""), 0x811c9dc5u);
    EXPECT_EQ(util::topicNameHash("a"), 0xe40c292cu);
    EXPECT_NE(util::topicNameHash("/VornStatus"), util::topicNameHash("/VornStatuS"));
}

TEST(HexStr, WritesTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(util::hexStr(std::string("\x00\x0a\xff", 3)), "000aff");
    EXPECT_EQ(util::hexStr(std::string()), "");
}

TEST(Time, ConvertsBetweenSecondsAndMilliseconds) {
    EXPECT_EQ(util::timestampFromDouble(1.5), 1500);
    EXPECT_DOUBLE_EQ(util::timestampToDouble(2250), 2.25);
    const auto now = util::currentTimeMillis();
    EXPECT_GT(now, 1600000000000LL);
}

struct SaturatingCase {
    const char* name;
    std::chrono::system_clock::time_point start;
    std::chrono::milliseconds duration;
    std::chrono::system_clock::time_point expected;
};

void PrintTo(const SaturatingCase& c, std::ostream* out) {
    *out << c.name;
}

class SaturatingAddTest : public ::testing::TestWithParam<SaturatingCase> {};

// A time-out added to a clock reading: exact while the sum fits the clock, the clock's last
// time point beyond it, and no overflow on the way, also for the longest time-outs.
TEST_P(SaturatingAddTest, AddsWithinTheClockAndHoldsAtItsEnd) {
    EXPECT_EQ(util::saturatingAdd(GetParam().start, GetParam().duration), GetParam().expected);
}

using SysPoint = std::chrono::system_clock::time_point;
using std::chrono::milliseconds;
const SysPoint reading{std::chrono::nanoseconds(1765000000000000000LL)};
const SysPoint last = SysPoint::max();
constexpr milliseconds century{3155760000000LL};

INSTANTIATE_TEST_SUITE_P(
    Time, SaturatingAddTest,
    ::testing::Values(SaturatingCase{"zero", reading, milliseconds(0), reading},
                      SaturatingCase{"short", reading, milliseconds(1500), reading + milliseconds(1500)},
                      SaturatingCase{"aCentury", reading, century, reading + century},
                      SaturatingCase{"upToTheEnd", last - milliseconds(5), milliseconds(5), last},
                      SaturatingCase{"pastTheEnd", last - milliseconds(5), milliseconds(6), last},
                      SaturatingCase{"aHundredThousandDays", reading, milliseconds(8640000000000LL), last},
                      SaturatingCase{"theLongest", reading, milliseconds::max(), last},
                      SaturatingCase{"theLongestBeforeTheEpoch", SysPoint(-std::chrono::hours(1)), milliseconds::max(),
                                     last}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uuid, GivesDistinctCanonicalTexts) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = util::newUUID();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(ReplyTimeQoS, IsUnlimitedWithoutAReplyTime) {
    EXPECT_EQ(util::getReplyTimeQoS({}), 2147483647L);
    const Kiv::RrQosList qos{std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(1500))};
    EXPECT_EQ(util::getReplyTimeQoS(qos), 1500);
}

TEST(Uri, SplitsTheComponentsAsWritten) {
    const network::uri uri("zpb.ps://127.0.0.1:5555/Vorn/Status");
    EXPECT_EQ(uri.scheme(), "zpb.ps");
    EXPECT_EQ(uri.authority(), "127.0.0.1:5555");
    EXPECT_EQ(uri.host(), "127.0.0.1");
    EXPECT_EQ(uri.port(), "5555");
    EXPECT_EQ(uri.path(), "/Vorn/Status");
    EXPECT_EQ(uri.string(), "zpb.ps://127.0.0.1:5555/Vorn/Status");
    EXPECT_THROW(network::uri("no scheme here"), network::uri_syntax_error);
}

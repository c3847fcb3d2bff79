/*
 * Checks the runtime's value helpers against fixed inputs: property parsing, topic hash, hex text,
 * clock arithmetic, deadlines, UUIDs and QoS lookups, and also how the URI library splits an
 * address. Tables of cases run through parameterised suites, where a case struct holds input and
 * expected result and a printer makes it readable in failures. Deadline tests hand in one clock
 * reading where an exact result is compared, and check a real time-out against a lower bound only.
 * Helper threads are joined before the state they use goes away.
 */
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/HexStr.hpp>
#include <dov/kiv/util/Properties.hpp>
#include <dov/kiv/util/QosEntries.hpp>
#include <dov/kiv/util/ReplyTimeQoS.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <network/uri.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

using namespace dov::kiv;

struct LongCase {
    const char* value;
    long expected;
};

// GoogleTest prints the parameter through this operator, so a failing case shows its text and not
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const LongCase& c) {
    return out << '"' << c.value << '"';
}

class LongPropertyTest : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongPropertyTest, ReadsWholeNumbers) {
    const Kiv::Properties properties{{"key", GetParam().value}};
    // The default 7 is none of the expected values, so a silent fallback would fail here.
    EXPECT_EQ(util::getLongProperty(properties, "key", 7), GetParam().expected);
}

// The last value is 2^63 - 1, the top of a 64-bit long; its literal needs a platform where long
// has that width.
INSTANTIATE_TEST_SUITE_P(Values, LongPropertyTest,
                         ::testing::Values(LongCase{"250", 250}, LongCase{"-3", -3}, LongCase{"0", 0},
                                           LongCase{"9223372036854775807", 9223372036854775807L}));

TEST(LongProperty, AbsentKeyGivesDefault) {
    EXPECT_EQ(util::getLongProperty({}, "zpb.ps.slowJoinerDelayMs", 42), 42);
}

TEST(LongProperty, TextThatIsNoWholeNumberGivesTheDefaultAndAWarning) {
    // "12ms" and "1.5" start with valid digits, so the parser has to insist on using up the whole
    // text; the twenty nines exceed the range of a 64-bit long.
    for (const char* value : {"", "12ms", "1.5", "abc", "99999999999999999999"}) {
        // A new capture for each text, so that the warning for an earlier one cannot satisfy the
        // check for this one.
        dov::kiv::testing::LogCapture log("qem.kiv.common");
        EXPECT_EQ(util::getLongProperty({{"dds.wait_for_ack.timeout_ms", value}}, "dds.wait_for_ack.timeout_ms", 5000),
                  5000)
            << "'" << value << "'";
        EXPECT_TRUE(log.contains(log4cplus::WARN_LOG_LEVEL, "dds.wait_for_ack.timeout_ms")) << "'" << value << "'";
    }
}

TEST(BoolProperty, ReadsTheUsualSpellingsAndRefusesOthers) {
    for (const char* yes : {"true", "TRUE", "1", "yes", "on"}) {
        // Here and in the loop below the default is the opposite of the expected answer, so
        // falling back to it would be noticed.
        EXPECT_TRUE(util::getKivBoolProperty({{"k", yes}}, "k", false)) << yes;
    }
    for (const char* no : {"false", "False", "0", "no", "off"}) {
        EXPECT_FALSE(util::getKivBoolProperty({{"k", no}}, "k", true)) << no;
    }
    EXPECT_TRUE(util::getKivBoolProperty({}, "k", true));
    // Unlike a malformed number, which gives the default and a warning, an unknown spelling
    // throws.
    EXPECT_THROW(util::getKivBoolProperty({{"k", "maybe"}}, "k", false), KivException);
}

TEST(TopicNameHash, IsFnv1aOfTheBytes) {
    EXPECT_EQ(util::topicNameHash(""), 0x811c9dc5u);
    // FNV-1a XORs the byte in before it multiplies: (0x811c9dc5 ^ 0x61) * 0x01000193, kept to 32
    // bits, is 0xe40c292c. Multiplying first would give another value.
    EXPECT_EQ(util::topicNameHash("a"), 0xe40c292cu);
    EXPECT_NE(util::topicNameHash("/VornStatus"), util::topicNameHash("/VornStatuS"));
}

TEST(HexStr, WritesTwoLowerCaseDigitsPerByte) {
    // The length is passed because the first byte is zero, at which a plain C string would end.
    // 0x0a shows that the leading zero digit is kept, 0xff that a byte is not sign-extended.
    EXPECT_EQ(util::hexStr(std::string("\x00\x0a\xff", 3)), "000aff");
    EXPECT_EQ(util::hexStr(std::string()), "");
}

TEST(Time, ConvertsBetweenSecondsAndMilliseconds) {
    EXPECT_EQ(util::timestampFromDouble(1.5), 1500);
    EXPECT_DOUBLE_EQ(util::timestampToDouble(2250), 2.25);
    const auto now = util::currentTimeMillis();
    // A lower bound is all a running clock allows; a result in seconds would be about a thousand
    // times too small to pass.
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
// Fixed, so that the sums below are the same on every run. The clock's duration must take
// nanoseconds without loss, or this does not compile.
const SysPoint reading{std::chrono::nanoseconds(1765000000000000000LL)};
const SysPoint last = SysPoint::max();
// 36525 days of 86400 seconds, in milliseconds.
constexpr milliseconds century{3155760000000LL};

// A 64-bit nanosecond clock has about 86323 days left after the reading: a century of 36525 days
// is added exactly, while 100000 days stop at the clock's end. The start before the epoch has a
// negative count, for which even the check "maximum minus start" would overflow.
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

// A time-out from a steady reading and what is left of it then: a century or more has no end,
// zero and negative ones end at once, the rest ends exactly that long after the reading.
struct DeadlineCase {
    const char* name;
    milliseconds timeout;
    bool bounded;
    // Not looked at when bounded is false; those rows merely hold 0.
    milliseconds leftAtStart;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) {
    *out << c.name;
}

class DeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(DeadlineTest, EndsOnceAndSaysWhatIsLeft) {
    const auto& c = GetParam();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = util::Deadline::after(c.timeout, start);
    EXPECT_EQ(deadline.bounded(), c.bounded);
    if (!c.bounded) {
        EXPECT_EQ(deadline.left(start), std::chrono::steady_clock::duration::max());
        EXPECT_FALSE(deadline.passed(std::chrono::steady_clock::time_point::max()));
        return;
    }
    EXPECT_EQ(deadline.left(start), c.leftAtStart);
    EXPECT_FALSE(deadline.passed(start + c.leftAtStart)) << "the end itself has not passed";
    // The end is exclusive: with 1500 ms the deadline has not passed at exactly 1500 ms, but has
    // one nanosecond later. For a zero time-out, nothing is left at the start and yet it has not
    // passed.
    EXPECT_TRUE(deadline.passed(start + c.leftAtStart + std::chrono::nanoseconds(1)));
    // An hour too late still leaves zero, not a negative duration that a caller might hand on to a
    // wait.
    EXPECT_EQ(deadline.left(start + c.leftAtStart + std::chrono::hours(1)), std::chrono::steady_clock::duration::zero());
}

// UNBOUNDED_WAIT is the smallest time-out without an end; one millisecond less must still be kept
// exactly. The two extremes would overflow if converted to nanoseconds, so they have to be settled
// before any conversion.
INSTANTIATE_TEST_SUITE_P(
    Time, DeadlineTest,
    ::testing::Values(DeadlineCase{"negative", milliseconds(-5), true, milliseconds(0)},
                      DeadlineCase{"zero", milliseconds(0), true, milliseconds(0)},
                      DeadlineCase{"short", milliseconds(1500), true, milliseconds(1500)},
                      DeadlineCase{"justUnderACentury", util::UNBOUNDED_WAIT - milliseconds(1), true,
                                   util::UNBOUNDED_WAIT - milliseconds(1)},
                      DeadlineCase{"aCentury", util::UNBOUNDED_WAIT, false, milliseconds(0)},
                      DeadlineCase{"theLongest", milliseconds::max(), false, milliseconds(0)},
                      DeadlineCase{"theShortest", milliseconds::min(), true, milliseconds(0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Deadline, OnTheWallClockSaturatesAtItsEnd) {
    const auto deadline = util::SystemDeadline::after(milliseconds(6), last - milliseconds(5));
    EXPECT_EQ(deadline.at(), last);
    // The plain sum lies 1 ms beyond the clock; had it wrapped round, the end would be far in the
    // past and count as passed.
    EXPECT_FALSE(deadline.passed(last - milliseconds(4)));
}

TEST(Deadline, WaitsNoLongerThanItsEndAndWithoutOneUntilDone) {
    std::mutex mutex;
    std::condition_variable condition;
    std::unique_lock<std::mutex> lock(mutex);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(util::Deadline::after(milliseconds(20)).waitOn(condition, lock, [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
    bool done = false;
    std::thread waker([&] {
        std::this_thread::sleep_for(milliseconds(20));
        // Setting done under the mutex puts the change either before the waiter's check or after
        // it has begun to wait. Without the lock the notification could fall between the two, and
        // the wait without an end would never return.
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
        condition.notify_all();
    });
    EXPECT_TRUE(util::Deadline::none().waitOn(condition, lock, [&] { return done; }));
    // If the wait above returned too early, the waker still needs the mutex, and joining it with
    // the lock held would hang.
    lock.unlock();
    waker.join();
}

// The runtime's waits for a command's outcome: the earlier of two ends, and a future's wait.
TEST(Deadline, WaitsForAFutureUntilTheEarlierEnd) {
    const auto start = std::chrono::steady_clock::now();
    const auto shorter = util::Deadline::after(milliseconds(20), start);
    EXPECT_EQ(shorter.earliest(util::Deadline::none()).at(), shorter.at());
    EXPECT_EQ(util::Deadline::none().earliest(shorter).at(), shorter.at());
    EXPECT_FALSE(util::Deadline::none().earliest(util::Deadline::none()).bounded());
    // Has to outlive the wait: a promise destroyed unfulfilled makes its future ready with an
    // error.
    std::promise<void> never;
    EXPECT_FALSE(shorter.waitFor(never.get_future()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
    std::promise<void> later;
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        later.set_value();
    });
    EXPECT_TRUE(util::Deadline::none().waitFor(later.get_future()));
    // The setter may still be inside set_value when the wait returns, so it is joined before the
    // promise is destroyed.
    setter.join();
}

// Every operation with a time-out refuses a negative one with its own text, and only then.
TEST(Deadline, ANegativeTimeOutIsRefusedWithTheOperationsText) {
    EXPECT_NO_THROW(util::checkTimeout(milliseconds(0), [] { return "unused"; }));
    bool built = false;
    EXPECT_NO_THROW(util::checkTimeout(milliseconds(1), [&] {
        built = true;
        return "unused";
    }));
    EXPECT_FALSE(built) << "the text is built only for a refusal";
    // Caught by hand because the message is compared as well as the type.
    try {
        util::checkTimeout(milliseconds(-1), [] { return std::string("negative timeout given to poll"); });
        ADD_FAILURE() << "a negative time-out passed";
    } catch (const KivException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to poll");
    }
}

TEST(Uuid, GivesDistinctCanonicalTexts) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = util::newUUID();
        // 32 hexadecimal digits and four hyphens.
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

// An entry that is both kinds of a publish/subscribe QoS.
class LatencyAndDeadline : public ps::qos::Latency, public ps::qos::Deadline {
public:
    // DurationBasedQoS is a virtual base, so this most derived class has to construct it; whatever
    // Latency and Deadline would pass to it is skipped.
    explicit LatencyAndDeadline(milliseconds duration)
        : ps::qos::DurationBasedQoS(duration), ps::qos::Latency(duration), ps::qos::Deadline(duration) {}
};

struct PsQosCase {
    const char* name;
    Kiv::PsQosList qos;
    // Empty means that the list has no entry of the kind, which differs from an entry of 0 ms.
    std::optional<milliseconds> latency;
    std::optional<milliseconds> deadline;
};

void PrintTo(const PsQosCase& c, std::ostream* out) {
    *out << c.name;
}

class PsQosDurationsTest : public ::testing::TestWithParam<PsQosCase> {};

TEST_P(PsQosDurationsTest, TakesTheLastEntryOfEachKind) {
    const auto durations = util::psQosDurations(GetParam().qos);
    EXPECT_EQ(durations.latency, GetParam().latency);
    EXPECT_EQ(durations.deadline, GetParam().deadline);
}

// The null entry must be passed over. Latency goes from 5 to 6 and deadline from 7 to 0, so the
// last entry wins even when it is smaller or zero.
Kiv::PsQosList latencyThenDeadlines() {
    return {std::make_shared<ps::qos::Latency>(milliseconds(5)), nullptr,
            std::make_shared<ps::qos::Deadline>(milliseconds(7)), std::make_shared<ps::qos::Latency>(milliseconds(6)),
            std::make_shared<ps::qos::Deadline>(milliseconds(0))};
}

// In the last case the combined entry sets the latency to 9 and leaves the deadline at 3; counted
// as both kinds, it would have made the deadline 9 too.
INSTANTIATE_TEST_SUITE_P(
    Lists, PsQosDurationsTest,
    ::testing::Values(PsQosCase{"empty", {}, std::nullopt, std::nullopt},
                      PsQosCase{"lastOfEachKind", latencyThenDeadlines(), milliseconds(6), milliseconds(0)},
                      PsQosCase{"bothKindsInOneCountsAsALatency",
                                {std::make_shared<ps::qos::Deadline>(milliseconds(3)),
                                 std::make_shared<LatencyAndDeadline>(milliseconds(9))},
                                milliseconds(9), milliseconds(3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyTimeQoS, TakesTheFirstReplyTime) {
    const Kiv::RrQosList qos{std::make_shared<rr::qos::ReplyTime>(milliseconds(1500)),
                             std::make_shared<rr::qos::ReplyTime>(milliseconds(10))};
    // The first entry wins here, 1500 and not 10, the reverse of the publish/subscribe list.
    EXPECT_EQ(util::replyTimeOf(qos), milliseconds(1500));
    EXPECT_EQ(util::getReplyTimeQoS(qos), 1500);
    EXPECT_EQ(util::replyTimeOf({}), std::nullopt);
}

TEST(ReplyTimeQoS, IsUnlimitedWithoutAReplyTime) {
    // Without an entry this call gives the largest signed 32-bit number, while replyTimeOf gives
    // an empty optional for the same list.
    EXPECT_EQ(util::getReplyTimeQoS({}), 2147483647L);
    const Kiv::RrQosList qos{std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(1500))};
    EXPECT_EQ(util::getReplyTimeQoS(qos), 1500);
}

TEST(Uri, SplitsTheComponentsAsWritten) {
    // The scheme itself contains a dot, the port comes back as text, and the path keeps its
    // leading slash.
    const network::uri uri("zpb.ps://127.0.0.1:5555/Vorn/Status");
    EXPECT_EQ(uri.scheme(), "zpb.ps");
    EXPECT_EQ(uri.authority(), "127.0.0.1:5555");
    EXPECT_EQ(uri.host(), "127.0.0.1");
    EXPECT_EQ(uri.port(), "5555");
    EXPECT_EQ(uri.path(), "/Vorn/Status");
    EXPECT_EQ(uri.string(), "zpb.ps://127.0.0.1:5555/Vorn/Status");
    EXPECT_THROW(network::uri("no scheme here"), network::uri_syntax_error);
}

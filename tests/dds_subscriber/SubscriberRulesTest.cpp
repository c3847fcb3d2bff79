// The rules by which the DDS subscriber judges a received sample, against a clock of the
// test's own: the age filter of the Latency and Deadline QoS, and the instance state and
// event read off the sample information.

#include <kiv/dds/detail/ps/SubscriberRules.hpp>
#include <kiv/dds/src/AgeVerdict.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn::test::dds {
namespace {

using dov::kiv::dds::detail::ps::AgeVerdict;
using dov::kiv::dds::detail::ps::ageVerdict;
using dov::kiv::ps::InstanceEvent;
using dov::kiv::ps::InstanceState;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A sample whose key is its id.
struct Sample {
    // The whole key of a sample: two samples with the same id count as the same instance.
    int id = 0;
    bool keyEquals(const Sample& other) const { return id == other.id; }
};

// The view a filter asks for when it names an instance, counting how often it is asked.
struct ViewOf {
    std::shared_ptr<Sample> sample;
    // Points at a counter in the test body, which must outlive the view. Going through a pointer
    // lets the const call operator count, and lets copies of the view add to the same count.
    int* asked;
    std::shared_ptr<Sample> operator()() const {
        ++*asked;
        return sample;
    }
};

// Takes plain numbers and casts them, so that a case can combine state bits (6, 7) or set none
// (0), which no single enumerator expresses. It leaves valid_data alone; a test whose outcome
// depends on that sets it itself.
eprosima::fastdds::dds::SampleInfo infoOf(uint16_t instanceState, uint16_t viewState) {
    eprosima::fastdds::dds::SampleInfo info;
    info.instance_state = static_cast<eprosima::fastdds::dds::InstanceStateKind>(instanceState);
    info.view_state = static_cast<eprosima::fastdds::dds::ViewStateKind>(viewState);
    return info;
}

// Sent at 1000 s after the epoch; the clock reads sent + age.
const eprosima::fastdds::rtps::Time_t kSent(1000, 0);

struct AgeCase {
    std::string name;
    bool validData;
    nanoseconds age;
    // Both bounds are in milliseconds. Zero, a negative value, or kCentury and above switches a
    // bound off.
    int64_t latencyMs;
    int64_t deadlineMs;
    AgeVerdict expected;
    // How often the clock must be asked: once for each active bound that is reached, so 0 when
    // there is no data or no bound.
    int clockReadings;
};

class AgeFilter : public ::testing::TestWithParam<AgeCase> {};

TEST_P(AgeFilter, JudgesTheSampleByItsAge) {
    const AgeCase& c = GetParam();
    int readings = 0;
    // The cast goes to the system clock's own tick. The cases one nanosecond off a bound need that
    // tick to be a nanosecond; a coarser one would truncate 250 ms + 1 ns to 250 ms, and the
    // expected drop would become a pass.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1000)) +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(c.age);
    const auto verdict = ageVerdict(c.validData, kSent, c.latencyMs, c.deadlineMs, [&] {
        ++readings;
        return now;
    });
    EXPECT_EQ(verdict, c.expected);
    // The verdict alone would not show a needless clock reading, so the count is checked as well.
    EXPECT_EQ(readings, c.clockReadings);
}

const nanoseconds ms250 = milliseconds(250);
// Milliseconds.
const int64_t kDays25 = 25LL * 86'400'000;
// Both day counts exceed the signed 32-bit maximum of 2,147,483,647: 25 days are 2,160,000,000 ms
// and 30 days 2,592,000,000 ms. Cut to 32 bits they would turn negative, which means no bound, and
// the cases that use them would fail.
const int64_t kDays30 = 30LL * 86'400'000;
// The smallest bound that counts as none. The cases double it and store the result as nanoseconds
// in 64 bits, which hold about 292 years, so it can't grow past half of that.
const int64_t kCentury = dov::kiv::util::UNBOUNDED_WAIT.count();

// The two bounds treat equality differently: an age of exactly 250 ms passes a latency of 250 but
// fails a deadline of 250. Latency comes first, so 300 ms against both ends after one reading,
// while 10 ms passes both and takes two.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgeFilter,
    ::testing::Values(
        AgeCase{"NoDataIsDroppedWithoutReadingTheClock", false, {}, 100, 100, AgeVerdict::DROP_NO_DATA, 0},
        AgeCase{"NoBoundsKeepAnyAge", true, std::chrono::hours(24), 0, 0, AgeVerdict::KEEP, 0},
        AgeCase{"NegativeBoundsAreOff", true, std::chrono::hours(24), -5, -5, AgeVerdict::KEEP, 0},
        AgeCase{"AgeEqualToLatencyPasses", true, ms250, 250, 0, AgeVerdict::KEEP, 1},
        AgeCase{"ANanosecondPastLatencyIsDropped", true, ms250 + nanoseconds(1), 250, 0, AgeVerdict::DROP_LATENCY, 1},
        AgeCase{"ANanosecondBeforeDeadlinePasses", true, ms250 - nanoseconds(1), 0, 250, AgeVerdict::KEEP, 1},
        AgeCase{"AgeEqualToDeadlineIsDropped", true, ms250, 0, 250, AgeVerdict::DROP_DEADLINE, 1},
        AgeCase{"LatencyIsJudgedBeforeDeadline", true, milliseconds(300), 250, 250, AgeVerdict::DROP_LATENCY, 1},
        AgeCase{"BothBoundsReadTheClockTwice", true, milliseconds(10), 250, 250, AgeVerdict::KEEP, 2},
        AgeCase{"FutureSamplePassesBothBounds", true, -std::chrono::seconds(5), 250, 250, AgeVerdict::KEEP, 2},
        AgeCase{"LatencyBeyond32BitsOfMillisecondsKeepsAYoungerSample", true, milliseconds(kDays25), kDays30, 0,
                AgeVerdict::KEEP, 1},
        AgeCase{"DeadlineBeyond32BitsOfMillisecondsDropsAnOlderSample", true, milliseconds(kDays30), 0, kDays25,
                AgeVerdict::DROP_DEADLINE, 1},
        AgeCase{"ACenturyIsNoBound", true, milliseconds(2 * kCentury), kCentury, kCentury, AgeVerdict::KEEP, 0},
        AgeCase{"TheLongestDurationsAreNoBound", true, milliseconds(2 * kCentury), INT64_MAX, INT64_MAX,
                AgeVerdict::KEEP, 0},
        AgeCase{"JustBelowACenturyBounds", true, milliseconds(kCentury), kCentury - 1, 0, AgeVerdict::DROP_LATENCY,
                1}),
    [](const ::testing::TestParamInfo<AgeCase>& info) { return info.param.name; });

TEST(AgeFilterUnstamped, KeepsASampleWithoutSourceTimeRatherThanCallItAncient) {
    // The real clock will do here, since none of the expected verdicts depends on the time it
    // gives.
    const auto clock = [] { return std::chrono::system_clock::now(); };
    for (const auto& stamp : {eprosima::fastdds::rtps::c_RTPSTimeInvalid, eprosima::fastdds::rtps::c_RTPSTimeZero}) {
        // An age counted from a zero stamp would be decades, far past 250 ms, and the sample would
        // be dropped.
        EXPECT_EQ(ageVerdict(true, stamp, 250, 250, clock), AgeVerdict::KEEP_UNSTAMPED);
        // Without bounds its age does not matter and nothing is worth a log line.
        EXPECT_EQ(ageVerdict(true, stamp, 0, 0, clock), AgeVerdict::KEEP);
        // Missing data outranks a missing stamp.
        EXPECT_EQ(ageVerdict(false, stamp, 250, 250, clock), AgeVerdict::DROP_NO_DATA);
    }
}

struct InfoCase {
    uint16_t instanceState;
    uint16_t viewState;
    InstanceEvent event;
};

class InstanceEventOfSample : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InstanceEventOfSample, ComesFromInstanceStateThenViewState) {
    const auto info = infoOf(GetParam().instanceState, GetParam().viewState);
    EXPECT_EQ(dov::kiv::dds::detail::ps::instanceEventFrom(info), GetParam().event);
}

// State 6 joins bits 2 and 4 and is still an end, but 7 also has the alive bit 1, and then the
// view state decides: view 2 gives UPDATE.
INSTANTIATE_TEST_SUITE_P(Cases, InstanceEventOfSample,
                         ::testing::Values(InfoCase{1, 1, InstanceEvent::NEW_INSTANCE},
                                           InfoCase{1, 2, InstanceEvent::UPDATE},
                                           InfoCase{1, 3, InstanceEvent::UPDATE},
                                           // The end of an instance wins over its being new.
                                           InfoCase{2, 1, InstanceEvent::NOT_ALIVE},
                                           InfoCase{4, 2, InstanceEvent::NOT_ALIVE},
                                           InfoCase{6, 1, InstanceEvent::NOT_ALIVE},
                                           InfoCase{7, 2, InstanceEvent::UPDATE}));

// Shares its name with the parameterized suite without clashing, because the instantiated one runs
// under the prefix "Cases/".
TEST(InstanceEventOfSample, RefusesSampleInformationThatTellsNoEvent) {
    // An alive instance leaves the event to the view state, and a view state of 0 has no bit set
    // to decide it.
    const auto info = infoOf(1, 0);
    EXPECT_THROW(
        {
            try {
                dov::kiv::dds::detail::ps::instanceEventFrom(info);
            } catch (const dov::kiv::KivException& e) {
                EXPECT_STREQ(e.what(), "Kiv InstanceEvent can not be deduced from sampleInfo");
                // Rethrown so that the enclosing EXPECT_THROW still sees the exception; swallowed
                // here, it would be reported as never thrown.
                throw;
            }
        },
        dov::kiv::KivException);
}

struct FilterCase {
    std::string name;
    InstanceState filterState;
    // Empty means that events do not restrict the filter.
    std::vector<InstanceEvent> filterEvents;
    uint16_t instanceState;
    uint16_t viewState;
    bool matches;
};

class FilterOfSample : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterOfSample, MatchesStateAndEvent) {
    const FilterCase& c = GetParam();
    dov::kiv::ps::DataEventFilter<Sample> filter;
    filter.setInstanceState(c.filterState);
    filter.setInstanceEvents({c.filterEvents.begin(), c.filterEvents.end()});
    const auto info = infoOf(c.instanceState, c.viewState);
    int asked = 0;
    EXPECT_EQ(dov::kiv::dds::detail::ps::filterAccepts(filter, info, ViewOf{std::make_shared<Sample>(), &asked}),
              c.matches);
    // A filter without an instance never looks at the sample.
    EXPECT_EQ(asked, 0);
}

// Filter events are matched against the view state alone, unlike instanceEventFrom: a disposed
// instance (2) with view 2 passes an UPDATE filter, though instanceEventFrom calls state 2
// NOT_ALIVE. The state NOT_ALIVE takes 2 but not 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterOfSample,
    ::testing::Values(FilterCase{"AnyStateAnyEvent", InstanceState::ANY, {}, 4, 3, true},
                      FilterCase{"AliveTakesAlive", InstanceState::ALIVE, {}, 1, 2, true},
                      FilterCase{"AliveRefusesDisposed", InstanceState::ALIVE, {}, 2, 2, false},
                      FilterCase{"NotAliveTakesDisposed", InstanceState::NOT_ALIVE, {}, 2, 2, true},
                      FilterCase{"NotAliveRefusesNoWriters", InstanceState::NOT_ALIVE, {}, 4, 2, false},
                      FilterCase{"NewInstanceOnFirstView", InstanceState::ANY, {InstanceEvent::NEW_INSTANCE}, 1, 1, true},
                      FilterCase{"NewInstanceRefusesUpdate", InstanceState::ANY, {InstanceEvent::NEW_INSTANCE}, 1, 2, false},
                      FilterCase{"UpdateOfDisposedInstance", InstanceState::ANY, {InstanceEvent::UPDATE}, 2, 2, true},
                      // The end of an instance is never an event of the view state.
                      FilterCase{"NotAliveEventNeverMatches", InstanceState::ANY, {InstanceEvent::NOT_ALIVE}, 2, 1, false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

struct InstanceCase {
    std::string name;
    // The id the filter names; the received sample always has id 7, so only 7 can match.
    int filterId;
    bool validData;
    uint16_t instanceState;
    bool matches;
};

class FilterNamingAnInstance : public ::testing::TestWithParam<InstanceCase> {};

// Sample 7 of an alive instance, seen for the first time.
TEST_P(FilterNamingAnInstance, TakesTheSamplesWithDataOfThatInstanceOnly) {
    const InstanceCase& c = GetParam();
    dov::kiv::ps::DataEventFilter<Sample> filter;
    auto instance = std::make_shared<Sample>();
    instance->id = c.filterId;
    filter.setInstance(instance);
    // Lets the last case fail on its state even though the instance is the right one.
    filter.setInstanceState(InstanceState::ALIVE);
    auto info = infoOf(c.instanceState, 1);
    // Set explicitly because infoOf does not, and the filter's answer depends on it here.
    info.valid_data = c.validData;
    auto sample = std::make_shared<Sample>();
    sample->id = 7;
    int asked = 0;
    EXPECT_EQ(dov::kiv::dds::detail::ps::filterAccepts(filter, info, ViewOf{sample, &asked}), c.matches);
}

// Each refused case differs from the first in one value only, so its refusal can be traced to the
// id, the missing data or the state.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterNamingAnInstance,
    ::testing::Values(InstanceCase{"ItsOwnInstance", 7, true, 1, true},
                      InstanceCase{"AnotherInstance", 8, true, 1, false},
                      // A sample without data (an instance's end) carries no key to compare.
                      InstanceCase{"NoData", 7, false, 1, false},
                      InstanceCase{"ItsInstanceInAnotherState", 7, true, 2, false}),
    [](const ::testing::TestParamInfo<InstanceCase>& info) { return info.param.name; });

} // namespace
} // namespace vorn::test::dds

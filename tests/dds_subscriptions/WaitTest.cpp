// The waits of the DDS subscribers (poll, readDataEvents, readMostRecent) against their
// bounds: a close ends each at once, a time-out too long for the clock waits without bound,
// and poll's time-out holds while samples keep arriving. Real subscribers fed by a Fast DDS
// writer of the keyed test type on loopback.

#include "KeyedWriter.hpp"

#include <kiv/dds/detail/ps/DdsSubscriber.hpp>
#include <kiv/dds/detail/ps/MrvDdsSubscriber.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/testing/TestDomain.hpp>
#include <dov/kiv/util/Time.hpp>

#include <EventFilters.hpp>
#include <Patience.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace fdds = eprosima::fastdds::dds;
namespace kps = dov::kiv::ps;
using Subscriber = dov::kiv::dds::detail::ps::DdsSubscriber<KeyedSample, KeyedSampleImpl>;
using MrvSubscriber = dov::kiv::dds::detail::ps::MrvDdsSubscriber<KeyedSample, KeyedSampleImpl>;
using QoSList = std::vector<std::shared_ptr<kps::qos::QoS>>;
using Filter = kps::DataEventFilter<KeyedSample>;
constexpr auto filterOf = vorn_test::filterOf<KeyedSample>;
using Events = std::vector<std::shared_ptr<kps::DataEvent<KeyedSample>>>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vorn_test::patient;
using namespace std::chrono_literals;

// Both subscribers of one topic on the runtime's participant, and a writer of it.
class Waits : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keyed.matched()); }

    dov::kiv::testing::TestDomain domain;
    std::shared_ptr<fdds::DomainParticipant> participant = domain.participant();
    std::string uri = domain.uri("keyed");
    KeyedWriter keyed{participant, "keyed"};
    std::shared_ptr<Subscriber> subscriber =
        std::make_shared<Subscriber>(uri, QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    std::shared_ptr<MrvSubscriber> mrv =
        std::make_shared<MrvSubscriber>(uri, QoSList{}, dov::kiv::Kiv::Properties{}, participant);
};

// One way of waiting in a subscriber with a time-out; it answers what the wait counted.
struct WaitKind {
    std::string name;
    std::function<std::size_t(Subscriber&, MrvSubscriber&, milliseconds)> wait;
    // Whether a close ends the wait with IllegalStateException rather than with its count.
    bool refusedWhenClosed = false;
};

std::vector<WaitKind> timedWaits() {
    return {
        {"poll", [](Subscriber& s, MrvSubscriber&, milliseconds t) { return s.poll(0, t); }},
        {"readDataEvents",
         [](Subscriber& s, MrvSubscriber&, milliseconds t) {
             Events events;
             return s.readDataEvents(filterOf(kps::InstanceState::ANY), events, 0, t);
         }},
        {"readDataEventsWithACount",
         [](Subscriber& s, MrvSubscriber&, milliseconds t) {
             Events events;
             return s.readDataEvents(filterOf(kps::InstanceState::ANY), events, 5, t);
         }},
        {"readMostRecent", [](Subscriber&, MrvSubscriber& m, milliseconds t) { return m.readMostRecent(t).size(); },
         true},
    };
}

// A wait and its time-out.
struct WaitCase {
    WaitKind kind;
    std::string timeoutName;
    milliseconds timeout;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.kind.name << "_" << c.timeoutName; }

constexpr milliseconds hundredThousandDays{8640000000000LL};

// Every timed wait with a long time-out, the longest that is a bound and the shortest that is
// none (a century), one that overflows a clock reading in nanoseconds and the longest; and the
// wait for a count alone, which a time-out of 0 asks for.
std::vector<WaitCase> closeCases() {
    using dov::kiv::util::UNBOUNDED_WAIT;
    std::vector<WaitCase> cases;
    for (const auto& kind : timedWaits()) {
        cases.push_back({kind, "aMinute", patient(milliseconds(60000))});
        cases.push_back({kind, "justUnderACentury", UNBOUNDED_WAIT - 1ms});
        cases.push_back({kind, "aCentury", UNBOUNDED_WAIT});
        cases.push_back({kind, "hundredThousandDays", hundredThousandDays});
        cases.push_back({kind, "longest", milliseconds::max()});
    }
    cases.push_back({{"readDataEventsForACount",
                      [](Subscriber& s, MrvSubscriber&, milliseconds t) {
                          Events events;
                          return s.readDataEvents(filterOf(kps::InstanceState::ANY), events, 5, t);
                      }},
                     "none",
                     0ms});
    return cases;
}

class CloseDuringWait : public Waits, public ::testing::WithParamInterface<WaitCase> {};

// A close on another thread ends the wait at once, whatever its time-out, with what the wait
// has counted (nothing here) or, for the most-recent value, as a read of a closed subscriber;
// the subscriber refuses the next wait. A time-out too long for the clock neither ends the
// wait early nor overflows.
TEST_P(CloseDuringWait, EndsTheWaitAtOnce) {
    const auto& [kind, timeoutName, timeout] = GetParam();
    auto waiting = std::async(std::launch::async, [&] { return kind.wait(*subscriber, *mrv, timeout); });
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the wait ended before the close";
    const auto closing = Clock::now();
    subscriber->close();
    mrv->close();
    ASSERT_EQ(waiting.wait_for(patient(milliseconds(5000))), std::future_status::ready);
    const auto woken = Clock::now() - closing;
    if (kind.refusedWhenClosed) {
        EXPECT_THROW(waiting.get(), dov::kiv::IllegalStateException);
    } else {
        EXPECT_EQ(waiting.get(), 0u);
    }
    EXPECT_LT(woken, patient(milliseconds(250))) << "woken only after "
                                                 << std::chrono::duration_cast<milliseconds>(woken).count() << " ms";
    EXPECT_THROW(kind.wait(*subscriber, *mrv, 0ms), dov::kiv::IllegalStateException);
}

INSTANTIATE_TEST_SUITE_P(EveryWait, CloseDuringWait, ::testing::ValuesIn(closeCases()), [](const auto& info) {
    return info.param.kind.name + "_" + info.param.timeoutName;
});

class NegativeTimeOut : public Waits, public ::testing::WithParamInterface<WaitKind> {};

TEST_P(NegativeTimeOut, IsRefusedDownToTheShortest) {
    for (const auto timeout : {-1ms, milliseconds::min()}) {
        EXPECT_THROW(GetParam().wait(*subscriber, *mrv, timeout), dov::kiv::KivException) << timeout.count();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWait, NegativeTimeOut, ::testing::ValuesIn(timedWaits()),
                         [](const auto& info) { return info.param.name; });

class LongTimeOut : public Waits, public ::testing::WithParamInterface<milliseconds> {};

// A count with a time-out too long for the clock ends at the count.
TEST_P(LongTimeOut, EndsAReadForACountWhenTheCountIsReached) {
    auto waiting = std::async(std::launch::async, [&] {
        Events events;
        return subscriber->readDataEvents(filterOf(kps::InstanceState::ANY), events, 1, GetParam());
    });
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the wait ended before any sample";
    ASSERT_EQ(keyed.write(1, 1), fdds::RETCODE_OK);
    ASSERT_EQ(waiting.wait_for(patient(milliseconds(5000))), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 1u);
}

INSTANTIATE_TEST_SUITE_P(TooLongForTheClock, LongTimeOut, ::testing::Values(hundredThousandDays, milliseconds::max()),
                         [](const auto& info) { return info.index == 0 ? "hundredThousandDays" : "longest"; });

// Samples wait while a callback serves them slowly: poll keeps to its time-out, give or take
// one take's callbacks, and leaves what it did not take for the next read.
TEST_F(Waits, PollKeepsToItsTimeOutWhileSamplesWait) {
    constexpr uint32_t waiting = 400;
    const auto perCallback = patient(milliseconds(5));
    for (uint32_t i = 0; i < waiting; ++i) {
        ASSERT_EQ(keyed.write(1, i), fdds::RETCODE_OK);
    }
    ASSERT_TRUE(vorn_test::eventually([&] { return subscriber->dataReader()->get_unread_count() >= waiting; }));
    auto subscription = subscriber->subscribe(
        filterOf(kps::InstanceState::ANY), [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {
            std::this_thread::sleep_for(perCallback);
        });
    const auto start = Clock::now();
    const std::size_t taken = subscriber->poll(0, 100ms);
    const auto lasted = Clock::now() - start;
    // Serving all that waited would take waiting * perCallback, 2 s and more.
    EXPECT_LT(lasted, 100ms + perCallback * (waiting / 4)) << std::chrono::duration_cast<milliseconds>(lasted).count();
    EXPECT_GE(lasted, 100ms);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, waiting);
    EXPECT_EQ(taken + subscriber->read(0).size(), waiting);
}

} // namespace
} // namespace vorn::test::dds

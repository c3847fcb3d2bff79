// The DDS subscriber over a keyed topic type, fed by a plain Fast DDS writer on the same
// participant: reads past Fast DDS's per-call cap, the age filter on every read path,
// instance reads of alive, disposed and unregistered instances, loans returned in every order
// and closing with loans open or while a callback runs.

#include "KeyedWriter.hpp"

#include <kiv/dds/detail/ps/DdsSubscriberDelegator.hpp>
#include <kiv/dds/detail/ps/MrvDdsSubscriber.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test::dds {
namespace {

namespace fdds = eprosima::fastdds::dds;
using dov::kiv::dds::detail::ps::DdsSubscriber;
using dov::kiv::dds::detail::ps::DdsSubscriberDelegator;
using dov::kiv::dds::detail::ps::MrvDdsSubscriber;
using QoSList = std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>;
using Subscriber = DdsSubscriber<KeyedSample, KeyedSampleImpl>;
using namespace std::chrono_literals;

// Keeps the order in which the samples were read, so comparing the result with a list checks order
// as well as content.
std::vector<double> valuesOf(const std::vector<std::shared_ptr<KeyedSample>>& samples) {
    std::vector<double> values;
    for (const auto& sample : samples) {
        values.push_back(sample->getValue());
    }
    return values;
}

std::shared_ptr<KeyedSample> key(uint32_t id) {
    auto entity = std::make_shared<KeyedSampleImpl>();
    entity->setSensor(id);
    return entity;
}

// Waits up to five seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
    // The steady clock keeps the limit independent of changes to the system time. The condition is
    // tested before the limit, so one that already holds returns at once without sleeping, and one
    // that blocks is not interrupted.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class KeyedSubscriber : public ::testing::Test {
protected:
    // Returns the subscriber only after the wait for a match, so that what a test writes next has
    // a reader. The check is an EXPECT because a fatal ASSERT needs a function returning void.
    std::shared_ptr<Subscriber> make(const QoSList& qos = {}) {
        auto subscriber = std::make_shared<Subscriber>(uri, qos, dov::kiv::Kiv::Properties{}, participant);
        EXPECT_TRUE(keyed.matched());
        return subscriber;
    }

    // A failed ASSERT here leaves this helper only. The calling test records the failure but runs
    // on.
    void write(uint32_t id, double value, const fdds::Time_t& stamp = fdds::c_TimeInvalid) {
        ASSERT_EQ(keyed.write(id, value, stamp), fdds::RETCODE_OK);
    }

    // Until every reader has every sample written so far.
    void delivered() { ASSERT_TRUE(keyed.delivered()); }

    // The order of these members matters: each is initialised from those above it, and destruction
    // runs in reverse, so the writer goes before the fixture's hold on the participant, and that
    // before the domain. The topic name "keyed" is the same in the URI and the writer, or the two
    // would not meet.
    dov::kiv::testing::TestDomain domain;
    std::shared_ptr<fdds::DomainParticipant> participant = domain.participant();
    std::string uri = domain.uri("keyed");
    KeyedWriter keyed{participant, "keyed"};
};

TEST_F(KeyedSubscriber, ReadTakesEveryWaitingSamplePastTheCapOfOneCall) {
    auto subscriber = make();
    for (uint32_t i = 0; i < 100; ++i) {
        write(1, i);
    }
    delivered();
    // The limit of 40 splits the 100 samples: 0 to 39 must come from the first read and 40 to 99
    // from the second, for which 0 means no limit. In the loop, i = 39 fills first[39] and i = 40
    // fills rest[0]. The third read finds nothing because the first two consumed what they
    // returned.
    std::vector<double> first(40);
    std::vector<double> rest(60);
    for (uint32_t i = 0; i < 100; ++i) {
        (i < 40 ? first[i] : rest[i - 40]) = i;
    }
    EXPECT_EQ(valuesOf(subscriber->read(40)), first);
    EXPECT_EQ(valuesOf(subscriber->read(0)), rest);
    EXPECT_TRUE(subscriber->read(0).empty());
}

// A latency or deadline of 0 leaves that QoS out of the list altogether. The age is subtracted
// from the current time to make the source stamp, so a negative age puts the stamp in the future.
struct AgeCase {
    std::string name;
    int32_t latencyMs;
    int32_t deadlineMs;
    std::chrono::milliseconds age;
    bool kept;
};

// The base fixture already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class KeyedSubscriberAge : public KeyedSubscriber, public ::testing::WithParamInterface<AgeCase> {};

// Every read path drops what the age filter drops and consumes it all the same.
TEST_P(KeyedSubscriberAge, ReadPathsApplyTheAgeFilter) {
    const AgeCase& c = GetParam();
    QoSList qos;
    if (c.latencyMs != 0) {
        qos.push_back(std::make_shared<dov::kiv::ps::qos::Latency>(std::chrono::milliseconds(c.latencyMs)));
    }
    if (c.deadlineMs != 0) {
        qos.push_back(std::make_shared<dov::kiv::ps::qos::Deadline>(std::chrono::milliseconds(c.deadlineMs)));
    }
    auto subscriber = make(qos);
    // Called anew for each write, so that the age counts from that write and not from the start of
    // the test. The nanoseconds since the epoch are split into whole seconds and a remainder:
    // 1500000000 ns becomes 1 s and 500000000 ns.
    const auto stamp = [&c] {
        const auto sent = std::chrono::system_clock::now() - c.age;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count();
        return fdds::Time_t(static_cast<int32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000));
    };
    write(1, 1, stamp());
    delivered();
    // Each read path gets a sample of its own, written and delivered just before it. A path that
    // dropped its sample without consuming it would leave it behind for the last read, which must
    // be empty.
    EXPECT_EQ(subscriber->read(0).size(), c.kept ? 1u : 0u);
    write(1, 2, stamp());
    delivered();
    // The loan is a temporary that ends with this statement, so it is not held while the next
    // sample is written and read.
    EXPECT_EQ(subscriber->loanedRead() != nullptr, c.kept);
    write(1, 3, stamp());
    delivered();
    EXPECT_EQ(subscriber->readInstance(*key(1)) != nullptr, c.kept);
    EXPECT_TRUE(subscriber->read(0).empty());
}

// The margins are wide so that a slow machine does not change a result: the fresh sample has two
// seconds to be read, and the stale ones are 5 s old against a bound of 200 ms. A stamp 60 s ahead
// gives a negative age, which exceeds no bound.
INSTANTIATE_TEST_SUITE_P(Cases, KeyedSubscriberAge,
                         ::testing::Values(AgeCase{"NoBoundsKeepOldSamples", 0, 0, 1h, true},
                                           AgeCase{"FreshWithinLatency", 2000, 0, 0ms, true},
                                           AgeCase{"StaleBeyondLatency", 200, 0, 5s, false},
                                           AgeCase{"StaleBeyondDeadline", 0, 200, 5s, false},
                                           AgeCase{"FutureStampPasses", 200, 200, -60s, true}),
                         [](const ::testing::TestParamInfo<AgeCase>& info) { return info.param.name; });

// Instance 1 stays alive with one sample, 2 is disposed after two samples, and 3 is unregistered
// after one. Everything is delivered before the first read, so the data and the end notices are
// waiting together.
TEST_F(KeyedSubscriber, InstanceReadsTakeOneSampleOfTheInstanceAndConsumeItsEndNotices) {
    auto subscriber = make();
    write(1, 10);
    write(2, 20);
    write(3, 30);
    write(2, 21);
    ASSERT_EQ(keyed.dispose(2), fdds::RETCODE_OK);
    ASSERT_EQ(keyed.unregister(3), fdds::RETCODE_OK);
    delivered();

    // The -1 stands for "nothing read"; it cannot be mistaken for a sample, as the values written
    // here are 10 to 30.
    const auto valueOf = [&](uint32_t id) {
        const auto sample = subscriber->readInstance(*key(id));
        return sample ? sample->getValue() : -1.0;
    };
    // Alive: its one sample, then nothing.
    EXPECT_EQ(valueOf(1), 10);
    EXPECT_EQ(valueOf(1), -1);
    // Disposed: its samples in order, then the notice without data is consumed as nothing.
    EXPECT_EQ(valueOf(2), 20);
    // The second sample of instance 2 goes through the overload that fills a given entity and
    // reports success as a bool. When that overload later finds nothing, it must return false and
    // leave the 21 in place.
    KeyedSampleImpl target;
    ASSERT_TRUE(subscriber->readInstance(*key(2), target));
    EXPECT_EQ(target.getValue(), 21);
    EXPECT_EQ(valueOf(2), -1);
    EXPECT_FALSE(subscriber->readInstance(*key(2), target));
    EXPECT_EQ(target.getValue(), 21);
    // Unregistered: the same.
    auto loan = subscriber->loanedReadInstance(*key(3));
    ASSERT_TRUE(loan);
    EXPECT_EQ(loan->getData().getValue(), 30);
    loan->close();
    EXPECT_EQ(subscriber->loanedReadInstance(*key(3)), nullptr);
    // No sample of any of the three instances is left over once the instance reads are done.
    EXPECT_TRUE(subscriber->read(0).empty());
}

enum class InstanceRead { Copy, IntoEntity, Loan };

class KeyedSubscriberUnknownInstance : public KeyedSubscriber, public ::testing::WithParamInterface<InstanceRead> {};

// An instance of which no sample has arrived holds nothing to read, whether or not samples of
// other instances wait: the read gives nothing, logs no error and leaves the others' samples.
TEST_P(KeyedSubscriberUnknownInstance, InstanceReadGivesNothingAndLeavesTheOthers) {
    // Capturing starts before the subscriber exists, so errors logged while it is being made count
    // as well.
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    auto subscriber = make();
    KeyedSampleImpl target;
    // A mark that differs from the values written below, so a read that touched the entity despite
    // finding nothing would show up in the later check.
    target.setValue(-5);
    const auto readUnknown = [&] {
        switch (GetParam()) {
        case InstanceRead::Copy:
            return subscriber->readInstance(*key(42)) != nullptr;
        case InstanceRead::IntoEntity:
            return subscriber->readInstance(*key(42), target);
        case InstanceRead::Loan:
            return subscriber->loanedReadInstance(*key(42)) != nullptr;
        }
        // Reached only by a value outside the enumeration. Returning true makes the EXPECT_FALSE
        // checks fail instead of passing without a read.
        return true;
    };
    // The unknown instance is tried in two states: here the reader has received nothing at all,
    // and after the writes it holds samples of instances 1 and 2 but none of 42.
    EXPECT_FALSE(readUnknown());
    write(1, 10);
    write(2, 20);
    delivered();
    EXPECT_FALSE(readUnknown());
    EXPECT_EQ(target.getValue(), -5);
    EXPECT_EQ(valuesOf(subscriber->read(0)), (std::vector<double>{10, 20}));
    for (const auto& record : log.records()) {
        EXPECT_LT(record.level, log4cplus::ERROR_LOG_LEVEL) << record.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, KeyedSubscriberUnknownInstance,
                         ::testing::Values(InstanceRead::Copy, InstanceRead::IntoEntity, InstanceRead::Loan),
                         [](const ::testing::TestParamInfo<InstanceRead>& info) {
                             switch (info.param) {
                             case InstanceRead::Copy:
                                 return std::string("ReadInstance");
                             case InstanceRead::IntoEntity:
                                 return std::string("ReadInstanceIntoAnEntity");
                             case InstanceRead::Loan:
                                 return std::string("LoanedReadInstance");
                             }
                             return std::string();
                         });

TEST_F(KeyedSubscriber, LoansGoBackInEveryOrder) {
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    auto subscriber = make();
    // The indexes start in ascending order because next_permutation returns false after the last,
    // descending one; any other start would skip orders. Three loans give 6 rounds, all on the
    // same subscriber, so a loan badly returned in one round can disturb the next.
    std::vector<int> order{0, 1, 2};
    do {
        SCOPED_TRACE(::testing::PrintToString(order));
        for (uint32_t i = 0; i < 3; ++i) {
            write(1, i);
        }
        delivered();
        std::vector<std::shared_ptr<dov::kiv::ps::LoanedDataEntity<KeyedSample>>> loans;
        for (int i = 0; i < 3; ++i) {
            loans.push_back(subscriber->loanedRead());
            ASSERT_TRUE(loans.back());
        }
        // With all three samples out on loan there is nothing further to lend: a sample on loan is
        // not handed out a second time.
        EXPECT_EQ(subscriber->loanedRead(), nullptr);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(loans[i]->getData().getValue(), i);
            // Repeated calls must give the same entity, so a reference taken from a loan stays
            // good for as long as the loan is open.
            EXPECT_EQ(&loans[i]->getData(), &loans[i]->getData());
        }
        // Closed ones and released ones alike, the first closed twice.
        for (const int index : order) {
            // Loan 0 is closed twice and then released, loan 1 is closed once and then released,
            // and loan 2 is released without a close. For the order 2, 0, 1 the unclosed one goes
            // back first.
            if (index != 2) {
                loans[index]->close();
            }
            if (index == 0) {
                loans[index]->close();
            }
            loans[index].reset();
        }
    } while (std::next_permutation(order.begin(), order.end()));
    for (const auto& record : log.records()) {
        EXPECT_LT(record.level, log4cplus::ERROR_LOG_LEVEL) << record.message;
    }
}

TEST_F(KeyedSubscriber, ClosingWithLoansOpenKeepsTheLoanedSamplesUntilTheyGoBack) {
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    // The delegator receives the subscriber straight from make() and the test keeps no pointer of
    // its own, so resetting the delegator later drops the test's last hold on it.
    auto delegator = std::make_unique<DdsSubscriberDelegator<KeyedSample, KeyedSampleImpl>>(make());
    write(1, 7);
    write(1, 8);
    delivered();
    auto first = delegator->loanedRead();
    auto second = delegator->loanedRead();
    ASSERT_TRUE(first && second);
    delegator->close();
    EXPECT_THROW(delegator->read(0), dov::kiv::IllegalStateException);
    EXPECT_THROW(delegator->loanedRead(), dov::kiv::IllegalStateException);
    // The loans now outlive even the delegator they came from, and their data must still be
    // readable. One then goes back by close and the other by release; the final reset releases a
    // loan that is already closed.
    delegator.reset();
    EXPECT_EQ(first->getData().getValue(), 7);
    EXPECT_EQ(second->getData().getValue(), 8);
    first->close();
    second.reset();
    first.reset();
    for (const auto& record : log.records()) {
        EXPECT_LT(record.level, log4cplus::ERROR_LOG_LEVEL) << record.message;
    }
}

TEST_F(KeyedSubscriber, ACallbackThatThrowsIsLoggedAndDeliveryGoesOn) {
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    auto subscriber = make();
    // Atomic because the callback may run on another thread than the one that polls the count.
    std::atomic<int> calls{0};
    auto subscription = subscriber->subscribeAsync(
        {}, [&](dov::kiv::ps::Subscriber<KeyedSample>& from, const dov::kiv::ps::DataEvent<KeyedSample>& event) {
            EXPECT_EQ(&from, static_cast<dov::kiv::ps::Subscriber<KeyedSample>*>(subscriber.get()));
            ++calls;
            // Of the values 0, 1 and 2 the middle one throws, so a count of 3 shows that a sample
            // after the exception was still delivered.
            if (event.getData()->getValue() == 1) {
                throw std::runtime_error("refused by the application");
            }
        });
    for (uint32_t i = 0; i < 3; ++i) {
        write(1, i);
    }
    EXPECT_TRUE(eventually([&] { return calls.load() == 3; }));
    EXPECT_TRUE(log.contains(log4cplus::ERROR_LOG_LEVEL, "refused by the application"));
}

TEST_F(KeyedSubscriber, CloseWaitsForARunningCallbackAndEndsDelivery) {
    auto subscriber = make();
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    auto subscription = subscriber->subscribeAsync({}, [&](auto&, const auto&) {
        inside = true;
        // The callback takes 20 ms while a sample is written about every 2 ms, so samples pile up
        // and close() very likely meets a running callback with more waiting behind it.
        std::this_thread::sleep_for(20ms);
        ++calls;
        inside = false;
    });
    std::atomic<bool> writing{true};
    std::thread flow([&] {
        for (uint32_t i = 0; writing; ++i) {
            keyed.write(1, i);
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    subscriber->close();
    // The flag is set on entry and cleared as the callback's last step, so true at this point
    // would mean that close() had returned in the middle of a call.
    EXPECT_FALSE(inside.load());
    const int atClose = calls.load();
    // The writer keeps going for another 100 ms after the close, so an unchanged count shows that
    // new samples no longer reach the callback, and not merely that none were written.
    std::this_thread::sleep_for(100ms);
    writing = false;
    flow.join();
    EXPECT_EQ(calls.load(), atClose);
    // The subscription is released after its subscriber has closed, so this order has to work too.
    subscription.reset();
}

TEST_F(KeyedSubscriber, MostRecentValueReadsTheLatestSampleOfEveryAliveInstance) {
    auto mrv = std::make_unique<MrvDdsSubscriber<KeyedSample, KeyedSampleImpl>>(uri, QoSList{},
                                                                                dov::kiv::Kiv::Properties{}, participant);
    ASSERT_TRUE(keyed.matched());
    EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
    write(1, 1);
    write(1, 2);
    write(2, 5);
    delivered();
    // Sorted because the test does not depend on the order in which the instances are returned.
    const auto sorted = [&] {
        auto values = valuesOf(mrv->readMostRecent(0ms));
        std::sort(values.begin(), values.end());
        return values;
    };
    EXPECT_EQ(sorted(), (std::vector<double>{2, 5}));
    // The same result twice: reading the most recent values does not consume them, unlike read()
    // of the plain subscriber.
    EXPECT_EQ(sorted(), (std::vector<double>{2, 5}));
    ASSERT_EQ(keyed.dispose(2), fdds::RETCODE_OK);
    delivered();
    EXPECT_EQ(sorted(), (std::vector<double>{2}));

    const auto start = std::chrono::steady_clock::now();
    // The wait lasts its full 300 ms although a value is there from the start; the time given is
    // not just an upper limit for finding something.
    EXPECT_EQ(mrv->readMostRecent(300ms).size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_THROW(mrv->readMostRecent(-1ms), dov::kiv::KivException);
    // Taken before the close and checked after it: samples already returned must stay valid once
    // the subscriber is closed.
    const auto kept = mrv->readMostRecent(0ms);
    mrv->close();
    mrv->close();
    EXPECT_THROW(mrv->readMostRecent(0ms), dov::kiv::IllegalStateException);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]->getValue(), 2);
}

TEST_F(KeyedSubscriber, MostRecentValueReadWaitingWhileClosedIsRefused) {
    auto mrv = std::make_unique<MrvDdsSubscriber<KeyedSample, KeyedSampleImpl>>(uri, QoSList{},
                                                                                dov::kiv::Kiv::Properties{}, participant);
    std::atomic<bool> refused{false};
    std::thread reading([&] {
        try {
            mrv->readMostRecent(200ms);
        } catch (const dov::kiv::IllegalStateException&) {
            // Only this exception counts as the refusal. One of another type would leave the
            // thread function and end the whole process.
            refused = true;
        }
    });
    // Closing after 50 ms falls inside the 200 ms wait. Should the thread start late and read only
    // after the close, the read is refused as well, so slow scheduling does not fail the test.
    std::this_thread::sleep_for(50ms);
    mrv->close();
    reading.join();
    EXPECT_TRUE(refused.load());
}

} // namespace
} // namespace vorn::test::dds

/*
 * Checks a publisher's whole life against a fake runtime: registration on construction, publishing
 * with timeouts and sequence numbers, instance publishers, and closing or dropping. A test first
 * sets how the fake is to answer, then creates the publisher, since construction already registers
 * and waits for the answer. Afterwards it reads the sent frames back from the fake and inspects
 * the registrations and unregistrations recorded there. Timing bounds tell a wait that took place
 * from one that was skipped or doubled. Most tests go through the delegator; a few use the
 * publisher class directly to reach states the delegator does not leave open.
 */
#include "FakeRuntime.hpp"
#include "SampleTopic.hpp"

#include <kiv/zpb/detail/ps/ZpbPublisherDelegator.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>

#include <zpb.pb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <cmath>
#include <limits>
#include <set>
#include <thread>

namespace zpbpublishertest {
namespace {

using dov::kiv::zpb::detail::ps::ZpbInstancePublisher;
using dov::kiv::zpb::detail::ps::ZpbPublisher;
using sampletopic::Sample;
using sampletopic::SampleImpl;
using Delegator = dov::kiv::zpb::detail::ps::ZpbPublisherDelegator<Sample, SampleImpl>;
using Publisher = ZpbPublisher<Sample, SampleImpl>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string TOPIC = "/guiding/args";
// Built from TOPIC during static initialisation, so it has to stay below TOPIC in this file.
const std::string URI = "zpb.ps://127.0.0.1:41234" + TOPIC;
const milliseconds ONE_SECOND(1000);

SampleImpl sampleOf(const std::string& text) {
    SampleImpl sample;
    sample.setText(text);
    return sample;
}

// Returns a value, so it cannot use a fatal assertion: after a parse failure the test is marked
// failed but goes on with whatever was read.
dov::kiv::zpb::rr::ZpbHeader parseHeader(const std::string& bytes) {
    dov::kiv::zpb::rr::ZpbHeader header;
    EXPECT_TRUE(header.ParsePartialFromString(bytes));
    return header;
}

// The cast cuts off fractions, so 49.9 ms counts as 49. Lower bounds in the tests are therefore
// met only by time that has fully passed.
long elapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

// Runs fn and returns the text of the exception of type E it throws (empty when none).
template <typename E, typename Fn>
std::string thrownText(Fn&& fn) {
    // Types derived from E are caught as well, while an unrelated exception passes through and
    // fails the calling test. An empty result fails any comparison with an expected text.
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

class ZpbPublisherTest : public ::testing::Test {
protected:
    // Answers the fake gives later run beside the test, so they are joined before the fixture and
    // its runtime go away.
    void TearDown() override { runtime->joinAnswerers(); }

    // Takes the runtime member as it is at the call. Settings that affect registration, or a
    // replaced runtime, must be in place before this.
    std::unique_ptr<Delegator> makePublisher(const dov::kiv::Kiv::Properties& properties = {}) {
        return std::make_unique<Delegator>(URI, dov::kiv::Kiv::PsQosList{}, properties, runtime);
    }

    // googletest builds a new fixture for each test, so records and settings never carry over from
    // one test to the next.
    std::shared_ptr<FakeZpbKiv> runtime = FakeZpbKiv::make();
};

TEST_F(ZpbPublisherTest, SendsTopicFrameHeaderAndEntityBytesAsOneMessage) {
    auto publisher = makePublisher();
    publisher->publish(12.5, sampleOf("abc"), ONE_SECOND);

    const std::vector<std::string> frames = runtime->receive();
    ASSERT_EQ(frames.size(), 3u);
    const uint32_t topicHash = dov::kiv::util::topicNameHash(TOPIC);
    EXPECT_EQ(frames[0], dov::kiv::zpb::detail::createFrame0(topicHash));
    const auto header = parseHeader(frames[1]);
    EXPECT_TRUE(header.has_topic_id());
    EXPECT_EQ(header.topic_id(), topicHash);
    EXPECT_EQ(header.type_hash(), sampletopic::SAMPLE_TYPE_HASH);
    // The first sequence number is 0, which is also what an absent field reads as; only the
    // presence check proves that it was sent.
    EXPECT_TRUE(header.has_sequence());
    EXPECT_EQ(header.sequence(), 0);
    EXPECT_EQ(header.source_timestamp(), 12.5);
    EXPECT_FALSE(header.has_trace_context());
    EXPECT_EQ(frames[2], "abc");
}

TEST_F(ZpbPublisherTest, RegistersUnderTcpEndpointOfTheUriAuthority) {
    auto publisher = makePublisher();
    const auto registrations = runtime->registered();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].endpoint, "tcp://127.0.0.1:41234");
    EXPECT_EQ(registrations[0].identity, "dealer-1");
    // The handler given to the runtime must still be alive when registering, since the answer
    // comes back through it. Unregistrations from a destructor show the opposite.
    EXPECT_TRUE(registrations[0].liveHandler);
    EXPECT_EQ(publisher->getKiv(), runtime);
}

TEST_F(ZpbPublisherTest, StampsSampleWithSystemTimeWhenNoTimestampIsGiven) {
    auto publisher = makePublisher();
    auto seconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The two readings bracket the publish, so its own stamp must fall between them; the
    // millisecond on either side allows for different rounding of the clock.
    const double before = seconds();
    publisher->publish(sampleOf("x"), ONE_SECOND);
    const double after = seconds();

    const auto header = parseHeader(runtime->receive().at(1));
    EXPECT_GE(header.source_timestamp(), before - 0.001);
    EXPECT_LE(header.source_timestamp(), after + 0.001);
}

class TimestampTest : public ZpbPublisherTest, public ::testing::WithParamInterface<double> {};

TEST_P(TimestampTest, CarriesCallersTimestampUnchanged) {
    auto publisher = makePublisher();
    publisher->publish(GetParam(), sampleOf("x"), ONE_SECOND);
    const double sent = parseHeader(runtime->receive().at(1)).source_timestamp();
    // NaN compares unequal to itself, so EXPECT_EQ would fail even when the value was carried over
    // correctly.
    if (std::isnan(GetParam())) {
        EXPECT_TRUE(std::isnan(sent));
    } else {
        EXPECT_EQ(sent, GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Values, TimestampTest,
                         ::testing::Values(0.0, -3.5, 1.7e9, std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()),
                         [](const ::testing::TestParamInfo<double>& info) {
                             // Test names may hold only letters, digits and underscores, which
                             // rules out the text of -3.5; the index gives Case0 to Case4.
                             return "Case" + std::to_string(info.index);
                         });

// The numbers show where each refusal happens. The first sample takes 0, the negative timeout is
// refused before a number is drawn, the foreign sample uses up 1, and the next good sample
// therefore carries 2.
TEST_F(ZpbPublisherTest, NegativeTimeoutSpendsNoSequenceNumberButForeignSampleDoes) {
    LogCapture log("qem.kiv.zpb.publisher");
    auto publisher = makePublisher();
    publisher->publish(sampleOf("first"), ONE_SECOND);

    EXPECT_EQ(thrownText<dov::kiv::KivException>([&] { publisher->publish(sampleOf("x"), milliseconds(-1)); }),
              "negative timeout given to publish");
    sampletopic::ForeignSample foreign;
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { publisher->publish(foreign, ONE_SECOND); }),
              "data type for instance or value is incorrect. Not a Zpb supported type");
    publisher->publish(sampleOf("second"), ONE_SECOND);

    // The very next message after number 0 must be the second sample, so neither refused call left
    // anything on the socket.
    EXPECT_EQ(parseHeader(runtime->receive().at(1)).sequence(), 0);
    const auto frames = runtime->receive();
    EXPECT_EQ(frames.at(2), "second");
    EXPECT_EQ(parseHeader(frames.at(1)).sequence(), 2);

    const auto errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "negative timeout given to publish");
    EXPECT_EQ(errors[1], "data type for instance or value is incorrect. Not a Zpb supported type");
    // Written where the zpb binding refuses, not where the shared entity check lives.
    for (const auto& record : log.records()) {
        EXPECT_NE(record.file.find("kiv/zpb/"), std::string::npos) << record.file;
    }
}

TEST_F(ZpbPublisherTest, RefusesSampleThatFailsToSerialize) {
    auto publisher = makePublisher();
    SampleImpl broken = sampleOf("x");
    broken.refuseSerialization = true;
    EXPECT_EQ(thrownText<dov::kiv::KivException>([&] { publisher->publish(broken, ONE_SECOND); }),
              "Zpb data entity failed to serialize");
    // An empty result after 100 ms shows that no topic frame or header went out ahead of the
    // failed serialization.
    EXPECT_TRUE(runtime->receive(milliseconds(100)).empty());
}

TEST_F(ZpbPublisherTest, HugeTimeoutDoesNotOverflowIntoAnExpiredDeadline) {
    auto publisher = makePublisher();
    // Added to the current time in a finer clock unit, this value exceeds a 64-bit count. A
    // wrapped deadline would lie in the past and turn up here as a timeout.
    publisher->publish(sampleOf("patient"), milliseconds::max());
    EXPECT_EQ(runtime->receive().at(2), "patient");
}

TEST_F(ZpbPublisherTest, MessageTheSocketRefusesTimesOutInsteadOfCountingAsSent) {
    // A ZeroMQ dealer without a peer has nowhere to queue a message and refuses a non-blocking
    // send, so the publisher has to keep trying until its deadline.
    runtime->connectDealers = false;
    auto publisher = makePublisher();
    const auto start = Clock::now();
    EXPECT_EQ(thrownText<dov::kiv::TimeoutException>([&] { publisher->publish(sampleOf("x"), milliseconds(50)); }),
              "timeout");
    // Five milliseconds of slack below the timeout of 50, for clock granularity.
    EXPECT_GE(elapsedMs(start), 45);
    EXPECT_EQ(thrownText<dov::kiv::TimeoutException>([&] { publisher->publish(sampleOf("x"), milliseconds(0)); }),
              "timeout");
}

TEST_F(ZpbPublisherTest, MessagesBeyondTheHighWaterMarkAreNeitherSentInPartNorReportedSent) {
    // Replaces the fixture's runtime before any publisher exists, so that the publisher, the reads
    // below and TearDown all use this one.
    runtime = std::make_shared<FakeZpbKiv>(1);
    runtime->dealerSendHwm = 1;
    auto publisher = makePublisher();
    int accepted = 0;
    for (int i = 0; i < 100; ++i) {
        try {
            // With a zero timeout a full queue surfaces as an exception at once instead of being
            // waited out.
            publisher->publish(sampleOf(std::to_string(i)), milliseconds(0));
            ++accepted;
        } catch (const dov::kiv::TimeoutException&) {
            break;
        }
    }
    // Without a refusal among the 100 attempts the high water mark was never reached, and the
    // checks below would prove nothing.
    ASSERT_LT(accepted, 100) << "the socket never refused a message";

    // Reading makes room in the queues, so anything left over from the refused message would come
    // out now. Each accepted message must be whole and carry its own index as text and as sequence
    // number.
    for (int i = 0; i < accepted; ++i) {
        const auto frames = runtime->receive();
        ASSERT_EQ(frames.size(), 3u) << "message " << i;
        EXPECT_EQ(frames[2], std::to_string(i));
        EXPECT_EQ(parseHeader(frames[1]).sequence(), i);
    }
    EXPECT_TRUE(runtime->receive(milliseconds(100)).empty());
}

TEST_F(ZpbPublisherTest, ZeroMqErrorsAreRetriedWithDoublingBackoffUntilTheDeadline) {
    runtime->useErrorContext = true;
    runtime->connectDealers = false;
    auto publisher = makePublisher();
    // Shutting the context down makes operations on its sockets fail with ETERM. It must follow
    // the creation of the publisher, which needs a working socket to register.
    runtime->errorContext.shutdown();
    // Attached after construction, so that the records to be counted come from the publish alone.
    LogCapture log("qem.kiv.zpb.publisher");

    const auto start = Clock::now();
    EXPECT_EQ(thrownText<dov::kiv::TimeoutException>([&] { publisher->publish(sampleOf("x"), milliseconds(200)); }),
              "timeout");
    EXPECT_GE(elapsedMs(start), 199);

    // One record per attempt; the pauses between attempts double from 1 ms, except the last,
    // which the deadline cuts short.
    const std::string expected = "Sending first fragment (topicIdFrame) failed: code:" + std::to_string(ETERM) +
                                 " msg:" + zmq_strerror(ETERM);
    std::vector<LogCapture::Record> attempts;
    for (const auto& record : log.records()) {
        if (record.level == log4cplus::ERROR_LOG_LEVEL) {
            EXPECT_EQ(record.message, expected);
            attempts.push_back(record);
        }
    }
    // Three attempts are the least that leave one full pause to check, since the loop below skips
    // the last.
    ASSERT_GE(attempts.size(), 3u);
    // With doubling pauses, attempts fall at about 0, 1, 3, 7, 15, 31, 63 and 127 ms. The next
    // pause of 128 is cut to the 73 left of the 200, which allows a ninth attempt and no more.
    EXPECT_LE(attempts.size(), 9u);
    for (size_t i = 1; i + 1 < attempts.size(); ++i) {
        // The pause before attempt i lasts at least 2 to the power i-1 milliseconds: 1 for i = 1,
        // 2 for i = 2, 4 for i = 3.
        EXPECT_GE(attempts[i].time - attempts[i - 1].time, milliseconds(1 << (i - 1))) << "pause " << i;
    }
}

TEST_F(ZpbPublisherTest, ZeroMqErrorWithZeroTimeoutFailsAfterOneAttempt) {
    runtime->useErrorContext = true;
    runtime->connectDealers = false;
    auto publisher = makePublisher();
    runtime->errorContext.shutdown();
    LogCapture log("qem.kiv.zpb.publisher");

    // The deadline has passed as soon as it is set, yet one attempt must still be made: a single
    // error record means neither none nor a retry.
    EXPECT_THROW(publisher->publish(sampleOf("x"), milliseconds(0)), dov::kiv::TimeoutException);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL).size(), 1u);
}

TEST_F(ZpbPublisherTest, ConcurrentPublishesNeverInterleaveAndGetDistinctSequenceNumbers) {
    auto publisher = makePublisher();
    auto instancePublisher = publisher->createInstancePublisher(sampleOf("bound"));
    constexpr int perThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Even threads use the publisher and odd ones the instance publisher, so both routes
            // compete for the same socket and counter. The cast gives both branches of the
            // conditional one common type.
            dov::kiv::ps::InstancePublisher<Sample>& target =
                t % 2 == 0 ? static_cast<dov::kiv::ps::InstancePublisher<Sample>&>(*publisher) : *instancePublisher;
            for (int i = 0; i < perThread; ++i) {
                target.publish(sampleOf(std::to_string(t)), ONE_SECOND);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<int32_t> sequences;
    for (int i = 0; i < 4 * perThread; ++i) {
        const auto frames = runtime->receive();
        // Frames of two samples mixed together would break the count of three or leave a header
        // that does not parse.
        ASSERT_EQ(frames.size(), 3u);
        sequences.insert(parseHeader(frames[1]).sequence());
    }
    // 200 distinct numbers with 199 as the highest: a number handed out twice would shrink the
    // set, and a skipped one would push the maximum up.
    EXPECT_EQ(sequences.size(), 4u * perThread);
    EXPECT_EQ(*sequences.rbegin(), 4 * perThread - 1);
}

TEST_F(ZpbPublisherTest, InitReturnsAtOnceWhenRegisteredArrivedBeforeTheWait) {
    const auto start = Clock::now();
    auto publisher = makePublisher();
    // If an answer that arrives before the wait begins were missed, construction would last the
    // full registration timeout of five seconds.
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_NO_THROW(publisher->createDataEntity());
}

TEST_F(ZpbPublisherTest, InitWaitsForRegisteredDeliveredLater) {
    runtime->registerAnswer = FakeZpbKiv::Answer::Later;
    const auto start = Clock::now();
    auto publisher = makePublisher();
    // Construction must last about as long as the answer takes; a shorter time would mean that it
    // did not wait for the registration.
    EXPECT_GE(elapsedMs(start), 90);
    EXPECT_NO_THROW(publisher->publish(sampleOf("x"), ONE_SECOND));
}

TEST_F(ZpbPublisherTest, FailsAfterTimeoutWithoutRegisteredAndUnregistersOnceWithoutWaiting) {
    runtime->registerAnswer = FakeZpbKiv::Answer::Never;
    // A teardown that waited for this answer too would take about ten seconds in all, which the
    // upper bound of seven rules out.
    runtime->unregisterAnswer = FakeZpbKiv::Answer::Never;
    LogCapture log("qem.kiv.zpb.publisher");
    const auto start = Clock::now();
    EXPECT_EQ(thrownText<dov::kiv::KivException>([&] { makePublisher(); }),
              "ZpbPublisher did not receive registered event");
    const long elapsed = elapsedMs(start);
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 7000);

    const auto unregistrations = runtime->unregistered();
    ASSERT_EQ(unregistrations.size(), 1u);
    // By now the publisher is being destroyed, so its handler can no longer be reached and waiting
    // for an answer would be pointless.
    EXPECT_FALSE(unregistrations[0].liveHandler);
    // The unregistration must carry the identity used for registering, or the runtime could not
    // match the two.
    EXPECT_EQ(unregistrations[0].identity, runtime->registered().at(0).identity);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL),
              std::vector<std::string>{"ZpbPublisher did not receive registered event"});
}

TEST_F(ZpbPublisherTest, TeardownOfAnUnansweredRegistrationDoesNotWaitForTheHeldUpRuntimeAgain) {
    runtime->registerAnswer = FakeZpbKiv::Answer::Never;
    runtime->heldUp = true;
    const auto start = Clock::now();
    EXPECT_EQ(thrownText<dov::kiv::KivException>([&] { makePublisher(); }),
              "ZpbPublisher did not receive registered event");
    const long elapsed = elapsedMs(start);
    EXPECT_GE(elapsed, 5000);
    // Not the runtime's five seconds more for the unregistration.
    EXPECT_LT(elapsed, 7000);
    // Not waiting must not mean leaving out: the unregistration is still handed to the runtime,
    // exactly once.
    EXPECT_EQ(runtime->unregistered().size(), 1u);
}

TEST_F(ZpbPublisherTest, CloseWaitsForTheHeldUpRuntimeAndItsAnswerWithinOneBound) {
    auto publisher = makePublisher();
    // Set only after construction, so the registration is answered normally and just the close
    // meets the delay.
    runtime->heldUp = true;
    runtime->unregisterAnswer = FakeZpbKiv::Answer::Never;
    const auto start = Clock::now();
    publisher->close();
    const long elapsed = elapsedMs(start);
    // Waiting for the runtime and then for its answer, five seconds each, would add up to ten;
    // both have to fit into one allowance of five.
    EXPECT_GE(elapsed, 5000);
    EXPECT_LT(elapsed, 7000);
    EXPECT_THROW(publisher->publish(sampleOf("x"), ONE_SECOND), dov::kiv::IllegalStateException);
}

struct SlowJoinerCase {
    const char* value;  // nullptr: property absent
    // Zero means that no delay is expected, which the test checks with an upper bound of 200 ms.
    long minimumMs;
};

// Streaming a null character pointer is undefined behaviour, so the absent property needs a text
// of its own.
void PrintTo(const SlowJoinerCase& c, std::ostream* out) { *out << (c.value == nullptr ? "absent" : c.value); }

class SlowJoinerTest : public ZpbPublisherTest, public ::testing::WithParamInterface<SlowJoinerCase> {};

TEST_P(SlowJoinerTest, DelaysInitOnlyForAPositiveValue) {
    dov::kiv::Kiv::Properties properties;
    // The absent case leaves the key out altogether, which is different from setting it to an
    // empty or zero value.
    if (GetParam().value != nullptr) {
        properties["zpb.ps.slowJoinerDelayMs"] = GetParam().value;
    }
    const auto start = Clock::now();
    auto publisher = makePublisher(properties);
    const long elapsed = elapsedMs(start);
    EXPECT_GE(elapsed, GetParam().minimumMs);
    if (GetParam().minimumMs == 0) {
        EXPECT_LT(elapsed, 200);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SlowJoinerTest,
                         ::testing::Values(SlowJoinerCase{nullptr, 0}, SlowJoinerCase{"0", 0},
                                           SlowJoinerCase{"-5", 0}, SlowJoinerCase{"250", 250}),
                         [](const ::testing::TestParamInfo<SlowJoinerCase>& info) -> std::string {
                             if (info.param.value == nullptr) {
                                 return "Absent";
                             }
                             const std::string value = info.param.value;
                             // A minus sign is not allowed in a test name, so "-5" becomes Minus5
                             // while "250" stays as it is.
                             return value[0] == '-' ? "Minus" + value.substr(1) : value;
                         });

TEST_F(ZpbPublisherTest, SecondCloseDoesNothingAndClosedPublisherRefusesWork) {
    auto publisher = makePublisher();
    publisher->close();
    publisher->close();
    EXPECT_EQ(runtime->unregistered().size(), 1u);
    // An explicit close happens while the publisher is alive, so its handler can still receive the
    // answer the close waits for.
    EXPECT_TRUE(runtime->unregistered()[0].liveHandler);

    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { publisher->publish(sampleOf("x"), ONE_SECOND); }),
              "Entity closed");
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { publisher->createDataEntity(); }), "Entity closed");
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>(
                  [&] { publisher->createInstancePublisher(sampleOf("x")); }),
              "Entity closed");
    EXPECT_EQ(publisher->getKiv(), runtime);
    // The destructor finds the publisher already closed and must not unregister it a second time.
    publisher.reset();
    EXPECT_EQ(runtime->unregistered().size(), 1u);
}

TEST_F(ZpbPublisherTest, CloseWithoutUnregisteredAnswerEndsAfterTheTimeout) {
    runtime->unregisterAnswer = FakeZpbKiv::Answer::Never;
    auto publisher = makePublisher();
    const auto start = Clock::now();
    publisher->close();
    // A missing answer only ends the wait: close returns normally and the publisher counts as
    // closed all the same.
    EXPECT_GE(elapsedMs(start), 5000);
    EXPECT_THROW(publisher->publish(sampleOf("x"), ONE_SECOND), dov::kiv::IllegalStateException);
}

TEST_F(ZpbPublisherTest, OverlappingClosesUnregisterOnce) {
    // The delayed answer holds the first close in its wait long enough for the other one to
    // arrive. Which thread comes first does not matter.
    runtime->unregisterAnswer = FakeZpbKiv::Answer::Later;
    auto publisher = makePublisher();
    std::thread other([&] { publisher->close(); });
    publisher->close();
    other.join();
    EXPECT_EQ(runtime->unregistered().size(), 1u);
}

TEST_F(ZpbPublisherTest, CloseWaitsForAPublishInProgress) {
    // Without a peer the publish keeps retrying for its whole 300 ms, which gives the close
    // something to wait for.
    runtime->connectDealers = false;
    auto publisher = makePublisher();
    // Construction writes trace records of its own, so the capture starts after it; otherwise the
    // loop below would end before any send attempt.
    LogCapture log("qem.kiv.zpb.publisher");
    const auto start = Clock::now();
    std::string publishOutcome;
    std::thread sender([&] {
        publishOutcome = thrownText<dov::kiv::KivException>(
            [&] { publisher->publish(sampleOf("x"), milliseconds(300)); });
    });
    // The close must meet the publish in progress: its first send attempt has been made.
    const auto attempting = Clock::now() + std::chrono::seconds(5);
    while (log.messages(log4cplus::TRACE_LOG_LEVEL).empty() && Clock::now() < attempting) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    publisher->close();
    // Taken before the join, so it measures the close alone and not the end of the sending thread.
    const long closedAfter = elapsedMs(start);
    sender.join();
    EXPECT_EQ(publishOutcome, "timeout");
    // The close may return only once the publish has used up its 300 ms; ten are allowed as slack.
    EXPECT_GE(closedAfter, 290);
    EXPECT_EQ(runtime->unregistered().size(), 1u);
}

// A publish that comes while a close waits for the runtime's answer waits for that close, and
// then has nowhere to send: it fails as closed and sends nothing, rather than reporting a sample
// sent that no subscriber can ever get.
TEST_F(ZpbPublisherTest, PublishThatWaitedForACloseFailsAsClosedAndSendsNothing) {
    runtime->unregisterAnswer = FakeZpbKiv::Answer::Later;
    // Long enough for the publish below to arrive while the close is still waiting for its answer.
    runtime->laterDelay = milliseconds(300);
    auto publisher = makePublisher();
    std::thread closer([&] { publisher->close(); });
    const auto unregistering = Clock::now() + std::chrono::seconds(5);
    // A recorded unregistration shows that the close is under way; publishing earlier could
    // succeed and would test nothing.
    while (runtime->unregistered().empty() && Clock::now() < unregistering) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(runtime->unregistered().size(), 1u);
    const std::string outcome =
        thrownText<dov::kiv::IllegalStateException>([&] { publisher->publish(sampleOf("late"), ONE_SECOND); });
    closer.join();
    EXPECT_EQ(outcome, "Entity closed");
    EXPECT_TRUE(runtime->receive(milliseconds(200)).empty());
}

TEST_F(ZpbPublisherTest, FailedUnregistrationLeavesPublisherOpenForAnotherClose) {
    auto publisher = makePublisher();
    auto instancePublisher = publisher->createInstancePublisher(sampleOf("bound"));
    // Only the next unregistration is refused, so the second close can succeed.
    runtime->failUnregistrations = 1;
    EXPECT_THROW(publisher->close(), std::runtime_error);

    // The failed close must leave both the publisher and its instance publishers usable, or a
    // caller could neither go on nor try again.
    EXPECT_NO_THROW(publisher->publish(sampleOf("x"), ONE_SECOND));
    EXPECT_NO_THROW(instancePublisher->publish(sampleOf("x"), ONE_SECOND));
    publisher->close();
    // Two, because the fake also records the attempt it refused.
    EXPECT_EQ(runtime->unregistered().size(), 2u);
    EXPECT_THROW(instancePublisher->publish(sampleOf("x"), ONE_SECOND), dov::kiv::IllegalStateException);
}

TEST_F(ZpbPublisherTest, DroppingAnUnclosedPublisherUnregistersOnceWithoutWaiting) {
    runtime->unregisterAnswer = FakeZpbKiv::Answer::Never;
    auto publisher = makePublisher();
    const auto start = Clock::now();
    publisher.reset();
    // The answer never comes, so finishing within a second shows that the destructor did not wait
    // the five seconds an explicit close would.
    EXPECT_LT(elapsedMs(start), 1000);
    const auto unregistrations = runtime->unregistered();
    ASSERT_EQ(unregistrations.size(), 1u);
    EXPECT_FALSE(unregistrations[0].liveHandler);
    EXPECT_EQ(unregistrations[0].endpoint, "tcp://127.0.0.1:41234");
}

TEST_F(ZpbPublisherTest, DestructorKeepsAFailedUnregistrationInside) {
    LogCapture log("qem.kiv.zpb.publisher");
    auto publisher = makePublisher();
    runtime->failUnregistrations = 1;
    // An exception leaving a destructor would end the program, so the failure may appear only in
    // the log.
    EXPECT_NO_THROW(publisher.reset());
    EXPECT_EQ(runtime->unregistered().size(), 1u);
    const auto errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("runtime refused the unregistration"), std::string::npos);
}

TEST_F(ZpbPublisherTest, CloseClosesTheLiveInstancePublishers) {
    auto publisher = makePublisher();
    auto survivor = publisher->createInstancePublisher(sampleOf("a"));
    auto gone = publisher->createInstancePublisher(sampleOf("b"));
    // Leaves the publisher with an instance publisher that no longer exists; closing must pass
    // over it and still reach the survivor.
    gone.reset();
    publisher->close();
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { survivor->publish(sampleOf("x"), ONE_SECOND); }),
              "InstanceZpbPublisher closed");
}

TEST_F(ZpbPublisherTest, InstancePublishersKeepThePublisherRegisteredAfterTheHandleIsDropped) {
    auto publisher = makePublisher();
    auto instancePublisher = publisher->createInstancePublisher(sampleOf("bound"));
    // The instance publisher shares ownership of the publisher, so dropping the handle neither
    // closes nor unregisters anything.
    publisher.reset();
    EXPECT_TRUE(runtime->unregistered().empty());

    instancePublisher->publish(7.0, sampleOf("still here"), ONE_SECOND);
    EXPECT_EQ(runtime->receive().at(2), "still here");
    // With the last owner gone the publisher is destroyed, and only now does the unregistration
    // follow.
    instancePublisher.reset();
    ASSERT_EQ(runtime->unregistered().size(), 1u);
    EXPECT_FALSE(runtime->unregistered()[0].liveHandler);
}

TEST_F(ZpbPublisherTest, InstancePublisherHandsOutCopiesOfTheSampleAsItWasAtCreation) {
    auto publisher = makePublisher();
    SampleImpl original = sampleOf("as created");
    auto instancePublisher = publisher->createInstancePublisher(original);
    // Changing the original afterwards must have no effect, as the instance publisher took its own
    // copy at creation.
    original.setText("changed later");

    auto first = instancePublisher->createDataEntity();
    EXPECT_EQ(first->getText(), "as created");
    first->setText("changed copy");
    // A second entity still shows the first text, so each call hands out a new copy and not the
    // stored sample itself.
    EXPECT_EQ(instancePublisher->createDataEntity()->getText(), "as created");
    EXPECT_NE(dynamic_cast<SampleImpl*>(first.get()), nullptr);
}

TEST_F(ZpbPublisherTest, InstancePublisherSharesThePublishersTopicAndSequence) {
    auto publisher = makePublisher();
    auto instancePublisher = publisher->createInstancePublisher(sampleOf("bound"));
    publisher->publish(sampleOf("p"), ONE_SECOND);
    instancePublisher->publish(3.25, sampleOf("i"), ONE_SECOND);

    const auto fromPublisher = runtime->receive();
    const auto fromInstance = runtime->receive();
    ASSERT_EQ(fromInstance.size(), 3u);
    EXPECT_EQ(fromInstance[0], fromPublisher.at(0));
    EXPECT_EQ(fromInstance[2], "i");
    const auto header = parseHeader(fromInstance[1]);
    // The publisher's sample took number 0, so 1 shows that both draw from a single counter.
    EXPECT_EQ(header.sequence(), 1);
    EXPECT_EQ(header.source_timestamp(), 3.25);
}

TEST_F(ZpbPublisherTest, ClosedInstancePublisherRefusesWorkButKeepsItsKiv) {
    LogCapture log("qem.kiv.zpb.publisher");
    auto publisher = makePublisher();
    auto instancePublisher = publisher->createInstancePublisher(sampleOf("bound"));
    instancePublisher->close();
    instancePublisher->close();

    const std::string closed = "InstanceZpbPublisher closed";
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>(
                  [&] { instancePublisher->publish(sampleOf("x"), ONE_SECOND); }),
              closed);
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>(
                  [&] { instancePublisher->publish(1.0, sampleOf("x"), ONE_SECOND); }),
              closed);
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { instancePublisher->createDataEntity(); }), closed);
    // Refusing work after a close throws without an error record, unlike the refusal of a negative
    // timeout or a foreign sample.
    EXPECT_TRUE(log.messages(log4cplus::ERROR_LOG_LEVEL).empty());
    EXPECT_EQ(instancePublisher->getKiv(), runtime);

    // Closing an instance publisher affects only itself; the publisher that made it stays open and
    // registered.
    EXPECT_NO_THROW(publisher->publish(sampleOf("x"), ONE_SECOND));
    EXPECT_TRUE(runtime->receive(milliseconds(100)).size() == 3u);
}

TEST_F(ZpbPublisherTest, InstancePublisherOfAForeignSampleIsNotCreated) {
    auto publisher = makePublisher();
    auto kept = publisher->createInstancePublisher(sampleOf("kept"));
    sampletopic::ForeignSample foreign;
    // The refused creation must leave the publisher's list of instance publishers intact, so that
    // the close below still reaches the one made before.
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { publisher->createInstancePublisher(foreign); }),
              "data type for instance or value is incorrect. Not a Zpb supported type");
    publisher->close();
    EXPECT_THROW(kept->publish(sampleOf("x"), ONE_SECOND), dov::kiv::IllegalStateException);
}

TEST_F(ZpbPublisherTest, PublisherItselfMakesNoInstancePublishers) {
    auto publisher = std::make_shared<Publisher>(URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime);
    // The class itself registers only in init, a separate step that the delegator's construction
    // includes.
    publisher->init();
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { publisher->createInstancePublisher(sampleOf("x")); }),
              "Not implemented");
}

TEST_F(ZpbPublisherTest, UninitialisedPublisherRefusesWork) {
    auto publisher = std::make_shared<Publisher>(URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime);
    EXPECT_TRUE(runtime->registered().empty());
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { publisher->createDataEntity(); }),
              "Entity is not INITIALIZED");
    EXPECT_EQ(thrownText<dov::kiv::IllegalStateException>([&] { publisher->publish(sampleOf("x"), ONE_SECOND); }),
              "Entity is not INITIALIZED");
    // The runtime can be asked for in any state, also before init and after close.
    EXPECT_EQ(publisher->getKiv(), runtime);
}

TEST_F(ZpbPublisherTest, PublisherWithoutSharedOwnerCannotRegister) {
    // On the stack no shared_ptr owns the publisher, so it cannot hand the runtime a weak
    // reference to itself. The exception must come before anything is registered.
    Publisher publisher(URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime);
    EXPECT_THROW(publisher.init(), std::bad_weak_ptr);
    EXPECT_TRUE(runtime->registered().empty());
}

TEST_F(ZpbPublisherTest, IgnoresRuntimeEventsOtherThanRegistration) {
    LogCapture log("qem.kiv.zpb.publisher");
    auto publisher = std::make_shared<Publisher>(URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime);
    const size_t before = log.records().size();
    // A null socket is enough here, since these events must be acknowledged without the socket
    // being used.
    std::shared_ptr<zmq::socket_t> noSocket;
    EXPECT_TRUE(publisher->events(noSocket, dov::kiv::zpb::detail::POLLER_READABLE));
    EXPECT_TRUE(publisher->events(noSocket, static_cast<dov::kiv::zpb::detail::ZpbKivEvent>(42)));
    EXPECT_EQ(log.records().size(), before);
}

TEST_F(ZpbPublisherTest, RejectsUriOfAnotherProfile) {
    LogCapture log("qem.kiv.zpb.internal");
    const std::string uri = "zpb.rr://127.0.0.1:41234/service";
    const std::string expected = "Uri " + uri + " is not Zpb PubSub profile";
    EXPECT_EQ(thrownText<dov::kiv::KivException>(
                  [&] { Delegator(uri, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime); }),
              expected);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL), std::vector<std::string>{expected});
    // The profile is checked before the runtime is involved, so a refused URI leaves nothing to
    // undo.
    EXPECT_TRUE(runtime->registered().empty());
}

TEST_F(ZpbPublisherTest, ConstructionTraceShowsTheTopicHashAsASignedNumber) {
    std::string topic;
    // Looks for a topic whose hash has its top bit set, because only then do the signed and
    // unsigned readings differ: 0x80000000 is 2147483648 unsigned but -2147483648 signed.
    for (int i = 0; topic.empty(); ++i) {
        const std::string candidate = "/topic" + std::to_string(i);
        if (dov::kiv::util::topicNameHash(candidate) & 0x80000000u) {
            topic = candidate;
        }
    }
    const int32_t signedHash = static_cast<int32_t>(dov::kiv::util::topicNameHash(topic));
    LogCapture log("qem.kiv.zpb.publisher");
    Publisher publisher("zpb.ps://127.0.0.1:41234" + topic, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{},
                        runtime);
    const auto traces = log.messages(log4cplus::TRACE_LOG_LEVEL);
    ASSERT_FALSE(traces.empty());
    // Searching backwards from position 0 can match only at the start, so this compares a prefix
    // and leaves open how the topic frame is printed after it.
    EXPECT_EQ(traces[0].rfind("ZpbPublisher topicName:" + topic + " topicIdHash:" + std::to_string(signedHash) +
                                  " topicIdFrame:",
                              0),
              0u)
        << traces[0];
}

} // namespace
} // namespace zpbpublishertest

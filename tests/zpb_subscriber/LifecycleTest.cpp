/*
 * Takes both subscriber kinds and their delegators through registration, close and destruction
 * against a fake runtime that records the calls made to it. A subscriber is inert until init()
 * registers it and its socket arrives; close() then unregisters and waits for the confirmation,
 * while destroying an open one is expected not to wait. The fake's event mode decides whether a
 * confirmation comes later or not at all, so a test sets it before the step it should affect.
 * Results are read from the recorded calls, the captured log and the elapsed time.
 */
#include "FakeRuntimeFixture.hpp"

#include <kiv/zpb/detail/ps/ZpbMrvSubscriberDelegator.hpp>
#include <kiv/zpb/detail/ps/ZpbSubscriberDelegator.hpp>

#include <dov/kiv/KivException.hpp>

#include <type_traits>

namespace zpbsubscribertest {
namespace {

using dov::kiv::testing::EventMode;
using dov::kiv::testing::FakeZpbKiv;
using dov::kiv::testing::LogCapture;
using QueuedDelegator = dov::kiv::zpb::detail::ps::ZpbSubscriberDelegator<Type, Impl>;
using MrvDelegator = dov::kiv::zpb::detail::ps::ZpbMrvSubscriberDelegator<Type, Impl>;
using Clock = std::chrono::steady_clock;

// Two weak pointers are equivalent when neither orders before the other, so this holds for a
// handler with no owner recorded. An expired handler still orders apart by its control block,
// whereas lock() would give null for both.
bool isEmpty(const std::weak_ptr<dov::kiv::zpb::detail::EventsHandler>& handler) {
    const std::weak_ptr<dov::kiv::zpb::detail::EventsHandler> none;
    return !handler.owner_before(none) && !none.owner_before(handler);
}

// The cast truncates, so 99.9 ms counts as 99; the lower bounds used below, 90 and 4900, leave
// room for that.
std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// init() is left to the caller: some tests need a subscriber that has not registered, and the
// delegators register the one they are given. Shared ownership is needed because the runtime holds
// the subscriber as a weak events handler.
template <typename S>
std::shared_ptr<S> makeSubscriber(const std::shared_ptr<FakeZpbKiv>& runtime) {
    return std::make_shared<S>(URI, dov::kiv::Kiv::PsQosList{}, dov::kiv::Kiv::Properties{}, runtime);
}

template <typename S>
class SubscriberLifecycleTest : public ::testing::Test {};

using SubscriberKinds = ::testing::Types<Queued, Mrv>;
// Each TYPED_TEST runs once per kind, so anything that differs between the kinds has to come from
// kindTexts() or stand in a TEST of its own.
TYPED_TEST_SUITE(SubscriberLifecycleTest, SubscriberKinds);

TYPED_TEST(SubscriberLifecycleTest, RegistersTopicFrameAndReceivesSubscriptionSocket) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = makeSubscriber<TypeParam>(runtime);
    subscriber->init();

    // Stops the test when nothing was registered, since the lines after it read the last
    // registration.
    ASSERT_EQ(runtime->count("registerSubscriber"), 1u);
    EXPECT_EQ(runtime->lastRegistration().first, URI);
    EXPECT_EQ(runtime->lastRegistration().second, topicFrame());
    // The cast goes to the EventsHandler base, so that both sides compare the address of the same
    // subobject.
    EXPECT_EQ(runtime->lastRegistration().handler.lock().get(),
              static_cast<dov::kiv::zpb::detail::EventsHandler*>(subscriber.get()));
}

// What each kind writes over its life, in order, naming itself as the interfaces give it.
struct KindTexts {
    std::string kind;
    std::string unregistering;
};

// Declared without a general definition, so a kind added to SubscriberKinds without its own
// specialization fails to link.
template <typename S>
KindTexts kindTexts();
template <>
KindTexts kindTexts<Queued>() {
    return {"ZpbSubscriber", "Unregistering ZpbSubscriber from KIV: "};
}
template <>
KindTexts kindTexts<Mrv>() {
    // This text says plain "subscriber" and cannot be built from the kind's name, which is why it
    // is a separate member.
    return {"ZpbMrvSubscriber", "Unregistering subscriber from KIV: "};
}

TYPED_TEST(SubscriberLifecycleTest, WritesItsOwnTextsFromConstructionToRepeatedClose) {
    const KindTexts texts = kindTexts<TypeParam>();
    const std::string id = dov::kiv::zpb::detail::getSubscriberId(topicFrame());
    // Capture starts before the subscriber is made, because the constructor already writes the
    // first expected record.
    LogCapture log("qem.kiv.zpb.subscriber");
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = makeSubscriber<TypeParam>(runtime);
    subscriber->init();
    subscriber->close();
    subscriber->close();

    std::vector<std::string> messages;
    for (const auto& record : log.records()) {
        messages.push_back(record.message);
    }
    const std::vector<std::string> expected = {
        texts.kind + " topicName:" + TOPIC + " topicIdHash:" + std::to_string(dov::kiv::util::topicNameHash(TOPIC)) +
            " topicIdFrame:" + id,
        "Register " + texts.kind + ": " + id,
        "REGISTERED event received for " + texts.kind + ": " + id,
        "Closing " + texts.kind + ": " + id,
        texts.unregistering + id,
        "UNREGISTERED event received for " + texts.kind + ": " + id,
        texts.kind + " already closed: " + id,
    };
    // Comparing whole vectors also checks the order and that nothing else was logged; the second
    // close() adds only the last entry.
    EXPECT_EQ(messages, expected);
}

TYPED_TEST(SubscriberLifecycleTest, RepeatedCloseWarnsAndUnregistersOnce) {
    LogCapture log("qem.kiv.zpb.subscriber");
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = makeSubscriber<TypeParam>(runtime);
    subscriber->init();

    subscriber->close();
    subscriber->close();

    EXPECT_EQ(runtime->count("unregisterSubscriber"), 1u);
    // close() waits for the UNREGISTERED event, so it must pass a handler that the event can
    // reach; the destructor passes an empty one.
    EXPECT_FALSE(isEmpty(runtime->calls().back().handler));
    EXPECT_EQ(vorn_test::recordsAtLeast(log, log4cplus::WARN_LOG_LEVEL), 1u);
}

TYPED_TEST(SubscriberLifecycleTest, CloseGivesUpWaitingForUnconfirmedUnregistration) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = makeSubscriber<TypeParam>(runtime);
    subscriber->init();
    runtime->setUnregisterMode(EventMode::Never);

    const auto start = Clock::now();
    subscriber->close();

    // The window brackets a wait of about five seconds: less would mean that close() did not wait,
    // more that it does not give up in time.
    EXPECT_GE(since(start).count(), 4900);
    EXPECT_LT(since(start).count(), 8000);
    EXPECT_EQ(runtime->count("unregisterSubscriber"), 1u);
}

TYPED_TEST(SubscriberLifecycleTest, CloseReturnsOnceUnregistrationIsConfirmedLater) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = makeSubscriber<TypeParam>(runtime);
    subscriber->init();
    runtime->setUnregisterMode(EventMode::Later);
    runtime->setLaterDelay(std::chrono::milliseconds(100));

    const auto start = Clock::now();
    subscriber->close();

    // The confirmation comes after 100 ms. A return before 90 would mean no wait, and one after
    // 2000 that the confirmation did not wake close().
    EXPECT_GE(since(start).count(), 90);
    EXPECT_LT(since(start).count(), 2000);
    // The fake's confirming thread may hold the subscriber a moment longer; let it go there
    // first, so that the fake is released here and not on its own thread.
    std::weak_ptr<TypeParam> watched = subscriber;
    subscriber.reset();
    const auto giveUp = Clock::now() + std::chrono::seconds(2);
    // The deadline keeps a subscriber that is never let go from hanging the test.
    while (!watched.expired() && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// init() is not called, so no socket has arrived; close() must then neither unregister nor sit out
// its wait.
TYPED_TEST(SubscriberLifecycleTest, CloseWithoutSubscriptionSocketCallsNoRuntime) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    auto subscriber = makeSubscriber<TypeParam>(runtime);

    const auto start = Clock::now();
    subscriber->close();

    EXPECT_LT(since(start).count(), 1000);
    EXPECT_EQ(runtime->calls().size(), 0u);
}

TEST(QueuedSubscriberLifecycleTest, DestroyingOpenSubscriberUnregistersWithoutWaiting) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    runtime->setUnregisterMode(EventMode::Never);
    // Constructing the delegator registers the subscriber. With the confirmation switched off, a
    // destructor that waited as close() does would overrun the 1000 ms bound.
    auto delegator = std::make_unique<QueuedDelegator>(makeSubscriber<Queued>(runtime));

    const auto start = Clock::now();
    delegator.reset();

    EXPECT_LT(since(start).count(), 1000);
    ASSERT_EQ(runtime->count("unregisterSubscriber"), 1u);
    // No event may come back to an object being destroyed, so the handler is empty, while the
    // socket is still handed over for unregistering.
    EXPECT_TRUE(isEmpty(runtime->calls().back().handler));
    EXPECT_TRUE(runtime->calls().back().socket);
}

TEST(QueuedSubscriberLifecycleTest, DestroyingClosedSubscriberCallsNoRuntime) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    {
        QueuedDelegator delegator(makeSubscriber<Queued>(runtime));
        delegator.close();
    }
    // The one call comes from close(); the destructor must not add a second.
    EXPECT_EQ(runtime->count("unregisterSubscriber"), 1u);
}

// Unlike the queued kind, this one makes no unregister call on destruction, so only an explicit
// close() unregisters it.
TEST(MrvSubscriberLifecycleTest, DestroyingOpenSubscriberCallsNoRuntime) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    { MrvDelegator delegator(makeSubscriber<Mrv>(runtime)); }
    EXPECT_EQ(runtime->count("unregisterSubscriber"), 0u);
}

TYPED_TEST(SubscriberLifecycleTest, RegistrationTimeoutFailsTheDelegatorsConstructionAndReleasesSubscriber) {
    using Delegator = std::conditional_t<std::is_same_v<TypeParam, Queued>, QueuedDelegator, MrvDelegator>;
    auto runtime = std::make_shared<FakeZpbKiv>();
    runtime->setRegisterMode(EventMode::Never);
    std::weak_ptr<TypeParam> watched;
    try {
        auto subscriber = makeSubscriber<TypeParam>(runtime);
        // Only a weak pointer stays here and the share moves into the delegator, so expiry after
        // the catch shows that the failed construction left no owner behind.
        watched = subscriber;
        Delegator delegator(std::move(subscriber));
        // FAIL() returns from the test instead of throwing, so the catch below cannot swallow it.
        FAIL() << "construction succeeded";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(e.what(), kindTexts<TypeParam>().kind + " did not receive it's subscription socket");
    }
    EXPECT_TRUE(watched.expired());
    // No socket arrived, so there was nothing to unregister.
    EXPECT_EQ(runtime->count("unregisterSubscriber"), 0u);
}

// The constructor itself rejects the zpb.rr scheme, before init(), so the runtime must have seen
// no call.
TYPED_TEST(SubscriberLifecycleTest, RefusesUriOfAnotherProfile) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    try {
        std::make_shared<TypeParam>("zpb.rr://127.0.0.1:47001/guiding/start", dov::kiv::Kiv::PsQosList{},
                                    dov::kiv::Kiv::Properties{}, runtime);
        FAIL() << "construction succeeded";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_NE(std::string(e.what()).find("is not Zpb PubSub profile"), std::string::npos) << e.what();
    }
    EXPECT_EQ(runtime->calls().size(), 0u);
}

TEST(SubscriberDelegatorTest, ClosedDelegatorsRefuseReads) {
    auto runtime = std::make_shared<FakeZpbKiv>();
    QueuedDelegator queued(makeSubscriber<Queued>(runtime));
    MrvDelegator mrv(makeSubscriber<Mrv>(runtime));
    queued.close();
    mrv.close();

    EXPECT_THROW(queued.read(0), dov::kiv::IllegalStateException);
    EXPECT_THROW(queued.poll(0, std::chrono::milliseconds(0)), dov::kiv::IllegalStateException);
    EXPECT_THROW(queued.createDataEntity(), dov::kiv::IllegalStateException);
    // EXPECT_THROW checks only the type; the explicit try is there to compare the text as well.
    try {
        mrv.readMostRecent(std::chrono::milliseconds(0));
        FAIL() << "read succeeded";
    } catch (const dov::kiv::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "ZpbMrvSubscriber already closed");
    }
}

} // namespace
} // namespace zpbsubscribertest

// The callback rule of the DDS binding beside its matrix (CallbackRuleTest.cpp): a close from a
// callback ends the dispatch under way at once, callbacks of both kinds and of two subscribers
// closing each other's handles and subscribers at the same time, a callback that throws, and a
// callback closing the instance publisher that delivered its sample.

#include "CallbackRule.hpp"

#include <WarmUp.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test::dds {
namespace {

// Until both sides of a meeting have arrived, for a bounded time; whether they met.
class Meeting {
public:
    bool arrive() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        changed.notify_all();
        return changed.wait_for(lock, patient(std::chrono::milliseconds(5000)), [this] { return arrived >= 2; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
};

// A subscriber of the keyed type and a plain writer of the same process feeding it.
class KeyedScene {
public:
    explicit KeyedScene(const std::string& topic, std::shared_ptr<fdds::DomainParticipant> writing = nullptr)
        : participant(domain.participant()),
          subscriber(std::make_shared<Subscriber>(domain.uri(topic), QoSList{}, dov::kiv::Kiv::Properties{}, participant)),
          keyed(writing ? writing : participant, topic) {}

    void write(uint32_t sensor, double value) { ASSERT_EQ(keyed.write(sensor, value), fdds::RETCODE_OK); }

    dov::kiv::testing::TestDomain domain;
    std::shared_ptr<fdds::DomainParticipant> participant;
    std::shared_ptr<Subscriber> subscriber;
    KeyedWriter keyed;
};

class CloseFromACallback : public ::testing::TestWithParam<Kind> {};

// A callback closes its subscriber at the first of six samples that one dispatch (or one poll
// batch) takes: the other five reach no callback, of this subscription or any other.
TEST_P(CloseFromACallback, EndsTheDispatchUnderWay) {
    const Watchdog watchdog(currentTestName(), patient(std::chrono::milliseconds(30000)));
    KeyedScene scene("batch");
    ASSERT_TRUE(scene.keyed.matched());
    for (double value = 0; value < 5; ++value) {
        scene.write(1, value);
    }
    ASSERT_TRUE(vorn_test::eventually([&] { return scene.subscriber->dataReader()->get_unread_count() >= 5; }));
    std::atomic<bool> closed{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
    const auto onEvent = [&](kps::Subscriber<KeyedSample>& from, const kps::DataEvent<KeyedSample>&) {
        if (closed) {
            ++late;
        }
        if (++calls == 1) {
            from.close();
            closed = true;
        }
    };
    std::unique_ptr<kps::Subscription> handle;
    if (GetParam() == Kind::Async) {
        handle = scene.subscriber->subscribeAsync(filterOf(InstanceState::ANY), onEvent);
        // The notice of the sixth sample starts a dispatch that finds all six.
        scene.write(1, 5);
        ASSERT_TRUE(vorn_test::eventually([&] { return closed.load(); }));
        std::this_thread::sleep_for(100ms);
    } else {
        handle = scene.subscriber->subscribe(filterOf(InstanceState::ANY), onEvent);
        scene.subscriber->poll(0, 100ms);
    }
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CloseFromACallback, ::testing::Values(Kind::Async, Kind::Poll),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(nameOf(info.param)); });

// A poll callback closes the asynchronous handle of its subscriber while an asynchronous
// callback closes the synchronous one: both closes return.
TEST(CallbacksOfBothKinds, CloseEachOthersHandlesAtOnce) {
    const Watchdog watchdog(currentTestName(), patient(std::chrono::milliseconds(30000)));
    KeyedScene scene("cross");
    ASSERT_TRUE(scene.keyed.matched());
    Meeting meeting;
    std::atomic<int> met{0};
    std::atomic<int> closes{0};
    std::unique_ptr<kps::Subscription> asyncHandle;
    std::unique_ptr<kps::Subscription> syncHandle;
    asyncHandle = scene.subscriber->subscribeAsync(
        filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
        [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {
            met += meeting.arrive() ? 1 : 0;
            syncHandle->close();
            ++closes;
        });
    syncHandle = scene.subscriber->subscribe(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                             [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {
                                                 met += meeting.arrive() ? 1 : 0;
                                                 asyncHandle->close();
                                                 ++closes;
                                             });
    // The first sample of the instance goes to the poll callback, which waits for the
    // asynchronous one; the update that the latter receives is written once the poll has begun.
    scene.write(1, 0);
    std::thread polling([&] { scene.subscriber->poll(0, patient(std::chrono::milliseconds(3000))); });
    std::this_thread::sleep_for(200ms);
    scene.write(1, 1);
    polling.join();
    EXPECT_EQ(met.load(), 2) << "the two callbacks did not run at the same time";
    EXPECT_EQ(closes.load(), 2);
}

// Two subscribers whose asynchronous callbacks close each other's subscriber at the same time:
// both closes return, and no callback of either starts after them.
TEST(CallbacksOfTwoSubscribers, CloseEachOthersSubscriberAtOnce) {
    const Watchdog watchdog(currentTestName(), patient(std::chrono::milliseconds(30000)));
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    std::shared_ptr<Subscriber> subscribers[2];
    std::unique_ptr<KeyedWriter> writers[2];
    for (int i = 0; i < 2; ++i) {
        const std::string topic = "pair" + std::to_string(i);
        subscribers[i] = std::make_shared<Subscriber>(domain.uri(topic), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
        writers[i] = std::make_unique<KeyedWriter>(participant, topic);
        ASSERT_TRUE(writers[i]->matched());
    }
    Meeting meeting;
    std::atomic<int> met{0};
    std::atomic<int> closes{0};
    std::atomic<int> late{0};
    std::atomic<bool> closed[2] = {false, false};
    std::atomic<bool> acted[2] = {false, false};
    std::unique_ptr<kps::Subscription> handles[2];
    for (int i = 0; i < 2; ++i) {
        handles[i] = subscribers[i]->subscribeAsync(
            Filter(), [&, i](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {
                if (closed[i]) {
                    ++late;
                }
                if (acted[i].exchange(true)) {
                    return;
                }
                met += meeting.arrive() ? 1 : 0;
                subscribers[1 - i]->close();
                closed[1 - i] = true;
                ++closes;
            });
    }
    writers[0]->write(1, 0);
    writers[1]->write(1, 0);
    ASSERT_TRUE(vorn_test::eventually([&] { return closes.load() == 2; }));
    EXPECT_EQ(met.load(), 2) << "the two callbacks did not run at the same time";
    for (double value = 1; value <= 3; ++value) {
        writers[0]->write(1, value);
        writers[1]->write(1, value);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late.load(), 0);
}

struct SelfClosingCase {
    Kind kind;
    // Whether the writer is of another process's participant, its samples reaching the
    // subscriber on the receive thread, rather than the writer's own.
    bool remote;
    // Whether the application lets go of the subscription handle before the subscriber, or after.
    bool handleFirst;
    // Whether the callback tells the application that it ran before its close, so that the
    // application lets go while the close is under way, or once it is done.
    bool toldFirst;
};

class SelfClosingCallback : public ::testing::TestWithParam<SelfClosingCase> {};

// Round after round, a callback closes its own subscriber while the application, seeing that it
// ran, lets go of the subscription handle and of the subscriber, and a writer keeps
// writing: the subscriber, its reader and its dispatch are torn down on whichever thread comes
// last, the callback's worker or the application's, while Fast DDS still delivers to the reader.
// Every round ends with the subscriber gone, and nothing is used after it is freed.
TEST_P(SelfClosingCallback, EndsItsSubscriberWhileTheApplicationLetsGoOfIt) {
    const Watchdog watchdog(currentTestName(), patient(std::chrono::milliseconds(120000)));
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    KeyedWriter writer(GetParam().remote ? remoteParticipant(domain.id()) : participant, "rounds");
    std::atomic<bool> writing{true};
    std::thread feeding([&] {
        for (double value = 0; writing; ++value) {
            writer.write(1, value);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 60; ++round) {
        auto made = std::make_shared<Subscriber>(domain.uri("rounds"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
        const std::weak_ptr<Subscriber> watched = made;
        auto subscriber = std::make_unique<SubscriberHandle>(std::move(made));
        std::atomic<bool> ran{false};
        const auto closeOwn = [&ran, toldFirst = GetParam().toldFirst](kps::Subscriber<KeyedSample>& from) {
            if (toldFirst) {
                ran = true;
            }
            from.close();
            ran = true;
        };
        std::unique_ptr<kps::Subscription> handle;
        if (GetParam().kind == Kind::Async) {
            handle = subscriber->subscribeAsync(
                Filter(), [closeOwn](kps::Subscriber<KeyedSample>& from, const kps::DataEvent<KeyedSample>&) { closeOwn(from); });
        } else {
            handle = subscriber->subscribeAsync(Filter(), std::function<void(kps::Subscriber<KeyedSample>&)>(closeOwn));
        }
        ASSERT_TRUE(vorn_test::eventually([&] { return ran.load(); })) << "round " << round;
        if (GetParam().handleFirst) {
            handle.reset();
            subscriber.reset();
        } else {
            subscriber.reset();
            handle.reset();
        }
        ASSERT_TRUE(vorn_test::eventually([&] { return watched.expired(); })) << "round " << round;
    }
    writing = false;
    feeding.join();
}

std::vector<SelfClosingCase> selfClosingCases() {
    std::vector<SelfClosingCase> cases;
    for (const auto kind : {Kind::Async, Kind::Notifier}) {
        for (const bool remote : {false, true}) {
            for (const bool handleFirst : {true, false}) {
                for (const bool toldFirst : {false, true}) {
                    cases.push_back(SelfClosingCase{kind, remote, handleFirst, toldFirst});
                }
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SelfClosingCallback, ::testing::ValuesIn(selfClosingCases()),
                         [](const ::testing::TestParamInfo<SelfClosingCase>& info) {
                             return std::string(nameOf(info.param.kind)) +
                                    (info.param.remote ? "OnTheListenerThread" : "OnTheWritersThread") +
                                    (info.param.handleFirst ? "HandleFirst" : "SubscriberFirst") +
                                    (info.param.toldFirst ? "DuringTheClose" : "AfterTheClose");
                         });

class ThrowingCallback : public ::testing::TestWithParam<Kind> {};

// What an asynchronous or notifier callback throws is logged at ERROR, and the next sample
// reaches the callback all the same.
TEST_P(ThrowingCallback, IsLoggedAndDeliveryGoesOn) {
    const Watchdog watchdog(currentTestName(), patient(std::chrono::milliseconds(30000)));
    const dov::kiv::testing::LogCapture capture("qem.kiv.dds.subscriber");
    KeyedScene scene("throwing");
    ASSERT_TRUE(scene.keyed.matched());
    Recorded<double> seen;
    const auto record = [&seen](double value) {
        seen.add(value);
        if (value == 1) {
            throw std::runtime_error("the application refuses the reading");
        }
    };
    std::unique_ptr<kps::Subscription> handle;
    if (GetParam() == Kind::Async) {
        handle = scene.subscriber->subscribeAsync(
            Filter(), [&record](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                record(event.getData()->getValue());
            });
    } else {
        handle = scene.subscriber->subscribeAsync(
            Filter(), std::function<void(kps::Subscriber<KeyedSample>&)>([&record](kps::Subscriber<KeyedSample>& from) {
                for (const auto& read : from.read(1)) {
                    record(read->getValue());
                }
            }));
    }
    scene.write(1, 1);
    ASSERT_TRUE(vorn_test::eventually([&] { return !seen.now().empty(); }));
    scene.write(1, 2);
    EXPECT_TRUE(vorn_test::eventually([&] { return seen.now().size() == 2; }));
    EXPECT_EQ(seen.now(), (std::vector<double>{1, 2}));
    const std::string failed = GetParam() == Kind::Async ? "Subscription callback failed: " : "Notifier callback failed: ";
    EXPECT_TRUE(capture.contains(log4cplus::ERROR_LOG_LEVEL, failed + "the application refuses the reading"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThrowingCallback, ::testing::Values(Kind::Async, Kind::Notifier),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(nameOf(info.param)); });

enum class InstanceAction { Close, Drop };

class InstancePublisherCallback : public ::testing::TestWithParam<InstanceAction> {};

// An asynchronous callback closes (or lets go of) the instance publisher whose sample it
// received, written by a thread of the same process.
TEST_P(InstancePublisherCallback, MayEndTheInstancePublisherThatDelivered) {
    const Watchdog watchdog(currentTestName(), patient(std::chrono::milliseconds(30000)));
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    const auto subscriber =
        std::make_shared<Subscriber>(domain.uri("instance"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    PublisherHandle publisher(domain.uri("instance"), QoSList{}, {{"dds.wait_for_ack.timeout_ms", "1000"}},
                              participant, domain.kiv());
    auto key = publisher.createDataEntity();
    key->setSensor(4);
    std::recursive_mutex app;
    std::unique_ptr<kps::InstancePublisher<KeyedSample>> instance = publisher.createInstancePublisher(*key);
    ASSERT_TRUE(vorn_test::eventually([&] {
        instance->publish(*key, 1000ms);
        Events events;
        subscriber->readDataEvents(Filter(), events, 0, 20ms);
        return !events.empty();
    }));
    std::promise<void> acted;
    std::atomic<bool> once{false};
    auto handle = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE),
                                             [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {
                                                 if (once.exchange(true)) {
                                                     return;
                                                 }
                                                 const std::lock_guard<std::recursive_mutex> lock(app);
                                                 if (GetParam() == InstanceAction::Close) {
                                                     instance->close();
                                                 } else {
                                                     instance.reset();
                                                 }
                                                 acted.set_value();
                                             });
    {
        const std::lock_guard<std::recursive_mutex> lock(app);
        key->setValue(1);
        instance->publish(*key, 1000ms);
    }
    ASSERT_EQ(acted.get_future().wait_for(patient(std::chrono::milliseconds(10000))), std::future_status::ready);
    const std::lock_guard<std::recursive_mutex> lock(app);
    if (instance) {
        EXPECT_THROW(instance->publish(*key, 1000ms), dov::kiv::IllegalStateException);
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, InstancePublisherCallback, ::testing::Values(InstanceAction::Close, InstanceAction::Drop),
                         [](const ::testing::TestParamInfo<InstanceAction>& info) {
                             return std::string(info.param == InstanceAction::Close ? "Closes" : "Drops");
                         });

} // namespace
} // namespace vorn::test::dds

// DDS subscriptions, data-event reads and poll of a real DDS subscriber over the keyed test
// type, fed by a plain Fast DDS writer on the same participant.

#include "Subscriptions.hpp"

#include <EventFilters.hpp>
#include <Patience.hpp>

#include <kiv/dds/detail/ps/DdsPublisherDelegator.hpp>
#include <kiv/dds/detail/ps/DdsSubscriber.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test::dds {
namespace {

// Drives one subscriber of a keyed topic along the three ways samples leave it: direct
// readDataEvents calls, poll serving synchronous subscriptions, and asynchronous subscriptions
// called without a poll. The tests write or dispose through the fixture, wait until the samples
// have arrived or a Seen recorder has been told, and then compare what came through. Callbacks
// capture the test's locals by reference, so the recorders are declared before the subscription
// handles and outlive them. Later tests close subscriptions and the subscriber from callbacks and
// from other threads, and measure the processor time of idle waits. The last one leaves the
// fixture and makes and deletes endpoints in a domain of its own.
TEST_F(Subscriptions, ReadDataEventsAtOnceReturnsWhatIsWaitingBeyondOneLoan) {
    for (uint32_t i = 0; i < 100; ++i) {
        write(1, i);
    }
    // With neither a count limit nor a time-out the read below does not wait, so all hundred
    // samples have to be in the reader before it starts.
    unread(100);
    Events events;
    events.push_back(nullptr); // what the vector already held stays in front
    // The result counts what this call appended, not the size of the vector: 100 against 101. The
    // null entry in front shifts the samples by one, so value 0 is at index 1 and value 99 at
    // index 100.
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, 0ms), 100u);
    ASSERT_EQ(events.size(), 101u);
    EXPECT_EQ(events[0], nullptr);
    for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_EQ(events[i + 1]->getData()->getValue(), i);
        // Events of the cache always report an update and the filter's state.
        EXPECT_EQ(events[i + 1]->getInstanceEvent(), InstanceEvent::UPDATE);
        EXPECT_EQ(events[i + 1]->getInstanceState(), InstanceState::ANY);
    }
    // The first read consumed what it returned, so a second one finds nothing.
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, 0ms), 0u);
}

TEST_F(Subscriptions, ReadDataEventsKeepsWhatItsFilterAsksFor) {
    write(1, 1);
    write(2, 2);
    dispose(2);
    unread(2);
    Events events;
    // A disposed instance's data is not alive; the disposal itself carries no data. Both are
    // consumed all the same.
    auto alive = filterOf(InstanceState::ALIVE);
    // The filter asks for an instance as well as a state. An object whose sensor is 1 stands for
    // the instance, so sample (1, 1) passes, while (2, 2) belongs to another instance and to one
    // that is disposed.
    alive.setInstance(std::make_shared<KeyedSampleImpl>());
    alive.instance->keyEquals(*alive.instance);
    static_cast<KeyedSampleImpl&>(*alive.instance).setSensor(1);
    EXPECT_EQ(subscriber->readDataEvents(alive, events, 0, 0ms), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getData()->getSensor(), 1u);
    EXPECT_EQ(events[0]->getInstanceState(), InstanceState::ALIVE);
    EXPECT_TRUE(subscriber->read(0).empty());
}

TEST_F(Subscriptions, ReadDataEventsWithTimeoutOnlyLastsTheTimeoutAndCountsEverything) {
    // The samples come about 50 ms into a wait of 250 ms. A call that returned with the first
    // sample would miss the lower bound on the time, and probably the second sample as well.
    std::thread writing([&] {
        std::this_thread::sleep_for(50ms);
        write(1, 1);
        write(1, 2);
    });
    Events events;
    const auto start = Clock::now();
    const auto count = subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, 250ms);
    const auto took = Clock::now() - start;
    writing.join();
    EXPECT_EQ(count, 2u);
    EXPECT_GE(took, 250ms);
}

TEST_F(Subscriptions, ReadDataEventsWithCountLimitReturnsOnceTheCountIsReached) {
    std::thread writing([&] {
        for (uint32_t i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(20ms);
            write(1, i);
        }
    });
    Events events;
    // With a count limit, a time-out of 0 means no time limit rather than "at once": the call
    // starts ahead of the first sample and waits some 60 ms for the third. Taken as "at once", it
    // would return with fewer than 3.
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 3, 0ms), 3u);
    writing.join();

    for (uint32_t i = 0; i < 5; ++i) {
        write(1, i);
    }
    unread(5);
    events.clear();
    const auto start = Clock::now();
    // Five samples are waiting and the limit is 3, so the call takes three and returns well before
    // its 5 s. The two it leaves are what the last call of the test counts on its way to a limit
    // of 10.
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 3, 5000ms), 3u);
    EXPECT_LT(Clock::now() - start, 4000ms);
    EXPECT_EQ(events.size(), 3u);
    // With a count limit and a time-out, a quiet topic ends the call at the time-out.
    events.clear();
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 10, 100ms), 2u);
}

TEST_F(Subscriptions, NegativeTimeoutsAreRefusedWithTheUri) {
    Events events;
    try {
        subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, -1ms);
        // FAIL records the failure and returns from the test without throwing, so an accepted
        // time-out cannot be mistaken for the expected exception.
        FAIL() << "accepted";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to readDataEvents. Uri:" + uri);
    }
    try {
        subscriber->poll(0, -1ms);
        FAIL() << "accepted";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to poll. Uri:" + uri);
    }
}

TEST_F(Subscriptions, PollServesSynchronousSubscriptionsUntilItsTimeout) {
    Seen seen;
    auto subscription = subscriber->subscribe(filterOf(InstanceState::ALIVE),
                                              [&](kps::Subscriber<KeyedSample>& from, const kps::DataEvent<KeyedSample>& event) {
                                                  EXPECT_EQ(&from, subscriber.get());
                                                  EXPECT_EQ(event.getInstanceState(), InstanceState::ALIVE);
                                                  seen.add(event.getData()->getValue());
                                              });
    for (uint32_t i = 0; i < 40; ++i) {
        write(1, i);
    }
    unread(40);
    const auto start = Clock::now();
    // A first argument of 1 does not cap the result: all 40 samples are served. The poll also
    // stays for its full 100 ms instead of returning once the reader is empty.
    EXPECT_EQ(subscriber->poll(1, 100ms), 40u);
    EXPECT_GE(Clock::now() - start, 100ms);
    const auto values = seen.valuesNow();
    ASSERT_EQ(values.size(), 40u);
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(values[i], i);
    }
    // A time-out of 0 still waits out its millisecond.
    const auto zero = Clock::now();
    EXPECT_EQ(subscriber->poll(0, 0ms), 0u);
    EXPECT_GE(Clock::now() - zero, 1ms);
}

TEST_F(Subscriptions, PollTakesMoreThanOneLoanInABatchAndReportsInstanceEvents) {
    Seen seen;
    auto subscription = subscriber->subscribe(
        filterOf(InstanceState::ANY), [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
            seen.add(event.getData()->getValue(), event.getInstanceEvent());
        });
    for (uint32_t i = 0; i < 100; ++i) {
        write(1, i);
    }
    unread(100);
    EXPECT_EQ(subscriber->poll(0, 20ms), 100u);
    EXPECT_EQ(seen.valuesNow().size(), 100u);
    write(1, 100);
    write(2, 0);
    unread(2);
    EXPECT_EQ(subscriber->poll(0, 20ms), 2u);
    // The recorder holds both polls in order, 100 + 2 events. Index 0 is the first sample of
    // instance 1; index 100 is its value 100, written when the instance was already known and so
    // an update; index 101 is the first sample of instance 2.
    const auto events = seen.eventsNow();
    ASSERT_EQ(events.size(), 102u);
    EXPECT_EQ(events[0], InstanceEvent::NEW_INSTANCE);
    EXPECT_EQ(events[100], InstanceEvent::UPDATE);
    EXPECT_EQ(events[101], InstanceEvent::NEW_INSTANCE);
}

TEST_F(Subscriptions, AsynchronousSubscriptionsSeeInstanceEventsByTheirFilters) {
    Seen fresh;
    Seen updates;
    auto first = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                            [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                                                fresh.add(event.getData()->getSensor(), event.getInstanceEvent());
                                            });
    auto second = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
                                             [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                                                 updates.add(event.getData()->getSensor(), event.getInstanceEvent());
                                             });
    write(7, 1);
    // Waiting here makes sure that instance 7 is known before its second sample is written, so
    // that sample (7, 2) is an update and matches the second filter alone.
    ASSERT_TRUE(fresh.waitFor(1));
    write(7, 2);
    write(8, 1);
    ASSERT_TRUE(updates.waitFor(1));
    ASSERT_TRUE(fresh.waitFor(2));
    // Both recorders hold sensors here, not values: (7, 1) and (8, 1) opened their instances and
    // went to the first subscription, (7, 2) went to the second.
    EXPECT_EQ(fresh.valuesNow(), (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(fresh.eventsNow(), (std::vector<InstanceEvent>{InstanceEvent::NEW_INSTANCE, InstanceEvent::NEW_INSTANCE}));
    EXPECT_EQ(updates.valuesNow(), (std::vector<uint32_t>{7}));
}

enum class Delivery { Async, Poll, ReadDataEvents };

// The fixture is already a googletest test class, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class SubscriptionsDelivering : public Subscriptions, public ::testing::WithParamInterface<Delivery> {};

// An event reports the instance state of the filter it came through, not that of its
// instance: through a filter of ANY, the samples of an alive instance and of a disposed one
// both report ANY; a poll's instance events tell what became of each instance.
TEST_P(SubscriptionsDelivering, EventsReportTheInstanceStateOfTheirFilter) {
    std::vector<std::pair<InstanceState, InstanceEvent>> reported;
    // Guards `reported`, which asynchronous callbacks fill while the test's thread looks at its
    // size. The ReadDataEvents branch adds to it without the lock, as it has made no subscription
    // that could call `record`.
    std::mutex guard;
    const auto record = [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
        const std::lock_guard<std::mutex> lock(guard);
        reported.emplace_back(event.getInstanceState(), event.getInstanceEvent());
    };
    std::unique_ptr<kps::Subscription> subscription;
    if (GetParam() == Delivery::Async) {
        subscription = subscriber->subscribeAsync(filterOf(InstanceState::ANY), record);
    } else if (GetParam() == Delivery::Poll) {
        subscription = subscriber->subscribe(filterOf(InstanceState::ANY), record);
    }
    write(1, 1);
    write(2, 2);
    dispose(2);
    if (GetParam() == Delivery::Async) {
        ASSERT_TRUE(vorn_test::eventually([&] {
            const std::lock_guard<std::mutex> lock(guard);
            return reported.size() >= 2;
        }));
    } else {
        unread(3);
        if (GetParam() == Delivery::Poll) {
            subscriber->poll(0, 20ms);
        } else {
            Events events;
            subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, 0ms);
            for (const auto& event : events) {
                reported.emplace_back(event->getInstanceState(), event->getInstanceEvent());
            }
        }
    }
    // Declared after the subscription and therefore released before it is destroyed. Were the lock
    // still held then, a close waiting for a running callback and that callback waiting for the
    // lock would block each other.
    const std::lock_guard<std::mutex> lock(guard);
    // Two writes and a disposal give two events: the disposal has no data and is not reported as
    // an event of its own.
    ASSERT_EQ(reported.size(), 2u);
    for (const auto& [state, event] : reported) {
        EXPECT_EQ(state, InstanceState::ANY);
    }
    // The instance events of the other two ways are not compared: a direct read reports UPDATE
    // whatever happened, and an asynchronous dispatch may take sample (2, 2) before or after its
    // disposal. The poll starts after the disposal, so that sample reports NOT_ALIVE although it
    // was the first of its instance.
    if (GetParam() == Delivery::Poll) {
        EXPECT_EQ(reported[0].second, InstanceEvent::NEW_INSTANCE);
        EXPECT_EQ(reported[1].second, InstanceEvent::NOT_ALIVE);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SubscriptionsDelivering,
                         ::testing::Values(Delivery::Async, Delivery::Poll, Delivery::ReadDataEvents),
                         [](const ::testing::TestParamInfo<Delivery>& info) {
                             // googletest appends this name to the test's, as in ".../Poll",
                             // instead of the parameter's index. The names have to be unique
                             // within the suite.
                             return std::string(info.param == Delivery::Async  ? "Async"
                                                : info.param == Delivery::Poll ? "Poll"
                                                                               : "ReadDataEvents");
                         });

TEST_F(Subscriptions, NotifierIsToldOfADisposalAndLeavesTheSamplesToReads) {
    Seen disposed;
    Seen alive;
    // A callback that takes the subscriber alone is a notifier. It gets no event to record, so a 0
    // in the recorder stands for one call.
    auto gone = subscriber->subscribeAsync(filterOf(InstanceState::NOT_ALIVE),
                                           [&](kps::Subscriber<KeyedSample>&) { disposed.add(0); });
    auto here = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE),
                                           [&](kps::Subscriber<KeyedSample>&) { alive.add(0); });
    write(3, 1);
    // This wait serves two ends: the write has been dispatched by now, so an empty `disposed` on
    // the next line means something, and the instance was seen alive before its disposal could
    // change the state its sample reports.
    ASSERT_TRUE(alive.waitFor(1));
    EXPECT_TRUE(disposed.valuesNow().empty());
    dispose(3);
    ASSERT_TRUE(disposed.waitFor(1));
    // The notifiers read, they do not take: the sample is still there for the subscriber.
    const auto read = subscriber->read(0);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]->getValue(), 1u);
}

TEST_F(Subscriptions, NotifierSeesAMatchingSampleBehindOneLoanOfOthers) {
    Seen told;
    auto notifier = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                               [&](kps::Subscriber<KeyedSample>&) { told.add(0); });
    // The first sample makes its instance known: the samples after it are updates, and once read
    // the instance is no longer new.
    write(1, 0);
    ASSERT_TRUE(told.waitFor(1));
    // Values 1 to 39 join value 0, which the notifier read but did not take, and that makes the
    // forty samples ahead of the new instance. A search that gave up after one loan would not get
    // to it.
    for (uint32_t i = 1; i < 40; ++i) {
        write(1, i);
    }
    // Forty samples of a known instance lie ahead of the first sample of a new one.
    write(2, 0);
    ASSERT_TRUE(told.waitFor(2));
}

TEST_F(Subscriptions, CallbackMayCloseItsOwnSubscriptionAndSubscribeAnother) {
    Seen seen;
    Seen later;
    std::unique_ptr<kps::Subscription> own;
    std::unique_ptr<kps::Subscription> added;
    std::mutex handles;
    {
        // The callback may start before subscribeAsync has returned and `own` is assigned. Holding
        // the mutex over both makes it wait, so it finds `own` set and does not skip the close.
        const std::lock_guard<std::mutex> lock(handles);
        own = subscriber->subscribeAsync(
            filterOf(InstanceState::ALIVE),
            [&](kps::Subscriber<KeyedSample>& from, const kps::DataEvent<KeyedSample>& event) {
                seen.add(event.getData()->getValue());
                const std::lock_guard<std::mutex> lock(handles);
                if (own) {
                    // This close runs inside the callback it ends, so it cannot wait for that
                    // callback to return. It comes before the new subscription because both have
                    // the same filter: the two are not open together, and later samples go to the
                    // new one.
                    own->close();
                    added = from.subscribeAsync(filterOf(InstanceState::ALIVE),
                                                [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& next) {
                                                    later.add(next.getData()->getValue());
                                                });
                }
            });
    }
    write(1, 1);
    ASSERT_TRUE(seen.waitFor(1));
    // `seen` is told at the start of the callback, before the close and the new subscription, so
    // value 2 may arrive between them. It still has to reach `later` and not `seen`.
    write(1, 2);
    ASSERT_TRUE(later.waitFor(1));
    EXPECT_EQ(seen.valuesNow(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(later.valuesNow(), (std::vector<uint32_t>{2}));
}

// An asynchronous callback that closes its own subscriber, called while the same process's
// writer delivers: the close returns, the write too, the reader is deleted, and the subscriber
// refuses every call after.
TEST_F(Subscriptions, AsynchronousCallbackMayCloseItsSubscriber) {
    // Taken while the reader exists; after the close the participant is asked about the reader by
    // this handle alone.
    const auto reader = subscriber->dataReader()->get_instance_handle();
    std::promise<void> closed;
    // The callback holds the flag through a copied shared_ptr, so the flag lives as long as the
    // callback. It keeps a second sample from calling set_value again, which would throw on a
    // promise already fulfilled.
    auto once = std::make_shared<std::once_flag>();
    auto own = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE),
                                          [&, once](kps::Subscriber<KeyedSample>& from, const kps::DataEvent<KeyedSample>&) {
                                              std::call_once(*once, [&] {
                                                  from.close();
                                                  closed.set_value();
                                              });
                                          });
    // Writes on a thread of its own, so that a write and a close waiting for each other are
    // reported after 5 s, and calls the writer directly to get at its return code.
    auto written = std::async(std::launch::async, [this] { return keyed.write(1, 1); });
    ASSERT_EQ(written.wait_for(5s), std::future_status::ready) << "the write never returned";
    EXPECT_EQ(written.get(), fdds::RETCODE_OK);
    ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_THROW(subscriber->poll(0, 0ms), dov::kiv::IllegalStateException);
    EXPECT_NO_THROW(own->close());
    // The promise is fulfilled inside the callback, so the reader may outlast it for a while. The
    // loop allows up to 5 s, looking every 10 ms, for the deletion to follow.
    const auto deadline = Clock::now() + 5s;
    while (participant->contains_entity(reader) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(participant->contains_entity(reader));
}

TEST_F(Subscriptions, SynchronousCallbackMayCloseItsOwnSubscription) {
    Seen seen;
    std::unique_ptr<kps::Subscription> own;
    // `own` needs no mutex here, unlike in the asynchronous case: the callback runs inside the
    // poll below, on this thread, after the assignment is done.
    own = subscriber->subscribe(filterOf(InstanceState::ALIVE),
                                [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                                    seen.add(event.getData()->getValue());
                                    own->close();
                                });
    write(1, 1);
    write(1, 2);
    unread(2);
    // The poll counts the samples it took, not the calls it made: both are counted, although the
    // callback closed its subscription on value 1 and did not see value 2.
    EXPECT_EQ(subscriber->poll(0, 10ms), 2u);
    EXPECT_EQ(seen.valuesNow(), (std::vector<uint32_t>{1}));
}

TEST_F(Subscriptions, ThrowingNotifierDoesNotStopTheOthers) {
    Seen seen;
    dov::kiv::testing::LogCapture log("qem.kiv.dds.subscriber");
    // An int is not a std::exception, so a dispatch that caught just that type would let it
    // escape. The second notifier throws a std::exception, whose text the test then looks for in
    // the log.
    auto first = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                            [&](kps::Subscriber<KeyedSample>&) { throw 42; });
    auto second = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
                                             [&](kps::Subscriber<KeyedSample>&) { throw std::runtime_error("application failure"); });
    auto third = subscriber->subscribeAsync(filterOf(InstanceState::NOT_ALIVE),
                                            [&](kps::Subscriber<KeyedSample>&) { seen.add(0); });
    write(1, 1);
    write(1, 2);
    // A sample tells the state its instance has when the dispatch takes it: the disposal waits
    // until both throwing notifiers have been told of the alive instance.
    const auto logged = [&] { return log.contains(log4cplus::ERROR_LOG_LEVEL, "application failure"); };
    for (int i = 0; i < 500 && !logged(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(logged());
    dispose(1);
    ASSERT_TRUE(seen.waitFor(1));
}

TEST_F(Subscriptions, ClosedSubscriptionIsNoLongerCalled) {
    Seen seen;
    auto subscription = subscriber->subscribeAsync(
        filterOf(InstanceState::ANY),
        [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) { seen.add(event.getData()->getValue()); });
    write(1, 1);
    ASSERT_TRUE(seen.waitFor(1));
    subscription->close();
    write(1, 2);
    // The callback's sample is already consumed, so the one still unread is value 2. It has
    // arrived and found no subscription to take it, which gives the comparison below its meaning.
    unread(1);
    EXPECT_EQ(seen.valuesNow(), (std::vector<uint32_t>{1}));
}

// Closing the subscriber ends the waits under way on other threads, whatever their time-out.
TEST_F(Subscriptions, CloseEndsWaitsUnderWay) {
    auto polled = std::async(std::launch::async, [&] { return subscriber->poll(0, 20000ms); });
    // This wait has no time limit: five samples or a close end it, and nothing is written.
    auto counted = std::async(std::launch::async, [&] {
        Events events;
        return subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 5, 0ms);
    });
    auto timed = std::async(std::launch::async, [&] {
        Events events;
        return subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, 20000ms);
    });
    // Gives all three calls time to be inside their waits. One that started after the close would
    // be refused, and its future's get() would rethrow that exception instead of returning 0.
    std::this_thread::sleep_for(200ms);
    const auto start = Clock::now();
    subscriber->close();
    EXPECT_LT(Clock::now() - start, 5000ms);
    EXPECT_EQ(polled.get(), 0u);
    EXPECT_EQ(counted.get(), 0u);
    EXPECT_EQ(timed.get(), 0u);
    Events events;
    EXPECT_THROW(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, 0ms),
                 dov::kiv::IllegalStateException);
    EXPECT_THROW(subscriber->poll(0, 0ms), dov::kiv::IllegalStateException);
}

// Listeners, registrations, closes of subscriptions and of the subscriber, all at once.
TEST_F(Subscriptions, ListenersRegistrationsAndCloseRaceSafely) {
    std::atomic<bool> running{true};
    std::atomic<int> delivered{0};
    std::thread writing([&] {
        for (uint32_t i = 0; running; ++i) {
            // Goes through instances 0 to 3 in turn, so the first four samples open instances and
            // later ones update them. The result is not checked, as the writing goes on after the
            // subscriber has closed.
            keyed.write(i % 4, i);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread registering([&] {
        for (int i = 0; i < 50; ++i) {
            try {
                // The three handles of a round live until the end of the try block, so each full
                // round makes, polls and closes them again. If the close of the subscriber makes a
                // later registration throw, unwinding closes the handles already made, now on a
                // closed subscriber.
                auto notifier = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                                           [&](kps::Subscriber<KeyedSample>& from) { from.read(0); });
                auto listener = subscriber->subscribeAsync(
                    filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
                    [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) { ++delivered; });
                auto sync = subscriber->subscribe(filterOf(InstanceState::NOT_ALIVE),
                                                  [](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {});
                subscriber->poll(0, 2ms);
            } catch (const dov::kiv::IllegalStateException&) {
                return; // the subscriber has been closed
            }
        }
    });
    std::thread polling([&] {
        try {
            while (running) {
                Events events;
                subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, 5ms);
            }
        } catch (const dov::kiv::IllegalStateException&) {
        }
    });
    std::this_thread::sleep_for(300ms);
    // The close comes before `running` is cleared, so that it meets the other threads at work. In
    // the reverse order they could have finished before it starts.
    subscriber->close();
    running = false;
    registering.join();
    polling.join();
    writing.join();
    // How many samples arrive depends on timing, so the count is printed, not checked. The test
    // passes by getting here: all three threads have ended, and none let an exception out, which
    // would have ended the process.
    SUCCEED() << delivered.load() << " samples delivered";
}

// Subscriptions of every kind made and closed on several threads while the subscriber closes:
// a registration comes before the close or is refused as any call on a closed subscriber, and
// a handle closed while or after the subscriber closes is let go of quietly. Many short rounds,
// each with a subscriber of its own, so that the close meets the other threads at many points.
TEST_F(Subscriptions, SubscriberClosesWhileOtherThreadsSubscribeAndUnsubscribe) {
    using Subscribe = std::function<std::unique_ptr<kps::Subscription>(kps::Subscriber<KeyedSample>&)>;
    const auto onEvent = [](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {};
    const auto onNotice = [](kps::Subscriber<KeyedSample>&) {};
    // One thread each, with filters that do not overlap.
    const std::vector<Subscribe> subscribes{
        [&](kps::Subscriber<KeyedSample>& on) {
            return on.subscribe(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}), onEvent);
        },
        [&](kps::Subscriber<KeyedSample>& on) {
            return on.subscribeAsync(filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}), onEvent);
        },
        [&](kps::Subscriber<KeyedSample>& on) {
            return on.subscribeAsync(filterOf(InstanceState::NOT_ALIVE), onNotice);
        },
        [&](kps::Subscriber<KeyedSample>& on) {
            return on.subscribe(filterOf(InstanceState::ALIVE, {InstanceEvent::NOT_ALIVE}), onEvent);
        },
    };
    for (int round = 0; round < 30; ++round) {
        // Replaces the fixture's subscriber, and later that of the round before. The threads read
        // this member without a lock, so it is assigned while none of them runs: those of a round
        // are joined before the next begins.
        subscriber = std::make_shared<Subscriber>(uri, std::vector<std::shared_ptr<kps::qos::QoS>>{},
                                                  dov::kiv::Kiv::Properties{}, participant);
        // Each thread adds one, at its first subscription or, failing that, on its way out. The
        // close is held back until the count reaches four, so every thread has had its first
        // attempt by then.
        std::atomic<std::size_t> started{0};
        std::vector<std::thread> threads;
        for (const auto& subscribe : subscribes) {
            threads.emplace_back([&, subscribe] {
                bool first = true;
                // The loop has no bound of its own: a thread goes on until a subscription is
                // refused, as happens once the subscriber has closed.
                for (int i = 0;; ++i) {
                    std::unique_ptr<kps::Subscription> handle;
                    try {
                        handle = subscribe(*subscriber);
                    } catch (const dov::kiv::IllegalStateException&) {
                        break;
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "subscribing failed: " << e.what();
                        break;
                    }
                    if (std::exchange(first, false)) {
                        ++started;
                    }
                    try {
                        // Even rounds close the handle and then destroy it closed; odd rounds
                        // leave the closing to the destructor. Both paths thus meet the
                        // subscriber's close.
                        if (i % 2 == 0) {
                            handle->close();
                        }
                        handle.reset();
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "closing a subscription failed: " << e.what();
                    }
                }
                // Counts a thread whose first subscription failed. Without this the waiting loop
                // below would spin for ever.
                if (first) {
                    ++started;
                }
            });
        }
        while (started < subscribes.size()) {
            std::this_thread::yield();
        }
        // Moves the close by 0 to 900 microseconds in steps of 100: round 7 waits 700, round 13
        // waits 300.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));
        subscriber->close();
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_THROW(subscribes.front()(*subscriber), dov::kiv::IllegalStateException);
    }
}

// A poll callback that closes its own subscriber: the poll ends with what it took, and the
// subscriber refuses every call after it while its handles close quietly.
TEST_F(Subscriptions, SynchronousCallbackMayCloseItsSubscriber) {
    Seen seen;
    auto closing = subscriber->subscribe(filterOf(InstanceState::ALIVE, {InstanceEvent::NEW_INSTANCE}),
                                         [&](kps::Subscriber<KeyedSample>& from, const kps::DataEvent<KeyedSample>& event) {
                                             seen.add(event.getData()->getValue());
                                             from.close();
                                         });
    auto other = subscriber->subscribe(filterOf(InstanceState::ALIVE, {InstanceEvent::UPDATE}),
                                       [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>& event) {
                                           seen.add(event.getData()->getValue());
                                       });
    write(1, 1);
    write(1, 2);
    unread(2);
    // Both samples are counted, although the callback for the first one closes the subscriber that
    // is being polled.
    EXPECT_EQ(subscriber->poll(0, 5000ms), 2u);
    // Whether value 2 still reached the other callback after the close is left open; the test
    // insists on value 1 coming first.
    ASSERT_FALSE(seen.valuesNow().empty());
    EXPECT_EQ(seen.valuesNow().front(), 1u);
    EXPECT_THROW(subscriber->poll(0, 0ms), dov::kiv::IllegalStateException);
    EXPECT_NO_THROW(closing->close());
    EXPECT_NO_THROW(other.reset());
}

// Open subscription handles keep their subscriber, not its DataReader: a close deletes the
// reader at once, and the handles close quietly after it.
TEST_F(Subscriptions, CloseDeletesTheReaderWhileSubscriptionsStayOpen) {
    const auto onEvent = [](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {};
    auto listener = subscriber->subscribeAsync(filterOf(InstanceState::ALIVE), onEvent);
    auto sync = subscriber->subscribe(filterOf(InstanceState::NOT_ALIVE), onEvent);
    const auto reader = subscriber->dataReader()->get_instance_handle();
    ASSERT_TRUE(participant->contains_entity(reader));
    subscriber->close();
    // Checked at once, without a waiting loop: nothing was written, so no callback is under way
    // that could put off the deletion.
    EXPECT_FALSE(participant->contains_entity(reader));
    EXPECT_NO_THROW(listener->close());
    EXPECT_NO_THROW(sync.reset());
}

// Processor time of the calling thread alone, user and system together, in seconds, so the work of
// the participant's own threads does not count. For example, 2500 microseconds of user and 1500 of
// system time give 0.004. RUSAGE_THREAD is particular to Linux.
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A second of waiting on a quiet topic costs the waiting thread well under 1% of a core.
TEST_F(Subscriptions, WaitingOnAQuietTopicUsesNoCpu) {
    Events events;
    double before = threadCpuSeconds();
    EXPECT_EQ(subscriber->poll(0, 1000ms), 0u);
    EXPECT_LT(threadCpuSeconds() - before, 0.01) << "poll";

    before = threadCpuSeconds();
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 0, 1000ms), 0u);
    EXPECT_LT(threadCpuSeconds() - before, 0.01) << "readDataEvents with a time-out";

    // The call below has a count limit and no time-out, and nothing is written, so it takes this
    // close to end it. Being under way at that moment, it returns 0 instead of throwing.
    std::thread closer([&] {
        std::this_thread::sleep_for(1000ms);
        subscriber->close();
    });
    before = threadCpuSeconds();
    EXPECT_EQ(subscriber->readDataEvents(filterOf(InstanceState::ANY), events, 1, 0ms), 0u);
    EXPECT_LT(threadCpuSeconds() - before, 0.01) << "readDataEvents with a count limit";
    closer.join();
}

// Fast DDS keeps one payload pool per topic for all its readers and writers in the process,
// made again once the last of them has gone. Readers and writers of a topic that nothing else
// holds, made and deleted on several threads at once, each find the pool.
TEST(Endpoints, OfOneTopicAreMadeAndDeletedOnSeveralThreadsAtOnce) {
    using PublisherHandle = dov::kiv::dds::detail::ps::DdsPublisherDelegator<KeyedSample, KeyedSampleImpl>;
    using QoSList = std::vector<std::shared_ptr<kps::qos::QoS>>;
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    const std::string uri = domain.uri("churn");
    const dov::kiv::Kiv::Properties properties{{"dds.wait_for_ack.timeout_ms", "0"}};
    std::atomic<int> made{0};
    // All four threads run to the same point in time, so their endpoints come and go side by side
    // for the whole 2 s.
    const auto end = Clock::now() + 2s;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&, thread] {
            while (Clock::now() < end) {
                // Threads 0 and 2 make subscribers, 1 and 3 publishers. Each endpoint is a
                // temporary, made, closed and destroyed within one statement, so the topic can
                // lose its last endpoint again and again while another thread is making one.
                if (thread % 2 == 0) {
                    std::make_shared<Subscriber>(uri, QoSList{}, properties, participant)->close();
                } else {
                    PublisherHandle(uri, QoSList{}, properties, participant, domain.kiv()).close();
                }
                ++made;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // With more than four endpoints over four threads, at least one thread has made a second after
    // deleting its first.
    EXPECT_GT(made.load(), 4);
}

} // namespace
} // namespace vorn::test::dds

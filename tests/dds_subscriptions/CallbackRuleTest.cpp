// The callback rule of the DDS binding: from a callback of any kind an application may publish
// on any topic, subscribe, unsubscribe, close any entity or let go of its last reference, the
// entity whose callback runs included; nothing hangs, nothing is used after it is freed, and
// once close() has returned no callback of the closed entity (or subscription) starts.
//
// The matrix crosses every kind of callback with every action and with the two threads Fast
// DDS delivers a sample on:
// - the writer's thread: the publisher shares the subscriber's participant, and Fast DDS hands
//   each sample to the reader inside the write, on the publishing thread, as it does for every
//   writer of the same process;
// - the listener thread: the publisher's participant has a GUID prefix of its own, so that Fast
//   DDS takes it for another process; the sample crosses UDP on loopback and reaches the reader
//   on the reader's receive thread, as from a remote application.
// The "callback" of readDataEvents is the code of the thread that called it, acting on the
// events it returned. The application guards its own entities (the handles, the publisher)
// with a lock of its own, which its callbacks take too, and never holds it while it closes
// something; a cell that hangs ends the process with a message rather than leave ctest to its
// time-out.
//
// Beside the matrix (CallbackCloseTest.cpp): a close from a callback ends the dispatch under
// way at once, callbacks of both kinds closing each other's handles at the same time, and a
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

// Three filters no two of which intersect: the subscription whose callback acts, another one of
// another kind, and the one a callback adds.
Filter ownFilter() { return filterOf(InstanceState::ALIVE); }
Filter otherFilter() { return filterOf(InstanceState::NOT_ALIVE, {InstanceEvent::NEW_INSTANCE}); }
Filter addedFilter() { return filterOf(InstanceState::NOT_ALIVE, {InstanceEvent::UPDATE}); }

enum class Action {
    PublishSameTopic,
    PublishOtherTopic,
    Subscribe,
    UnsubscribeOwn,
    UnsubscribeOther,
    CloseSubscriber,
    ClosePublisher,
    DropLastHandle,
    DropPublisher,
};
enum class Delivery { WriterThread, ListenerThread };

struct Cell {
    Kind kind;
    Action action;
    Delivery delivery;
};

const char* nameOf(Action action) {
    switch (action) {
    case Action::PublishSameTopic:
        return "PublishesOnItsTopic";
    case Action::PublishOtherTopic:
        return "PublishesOnAnotherTopic";
    case Action::Subscribe:
        return "Subscribes";
    case Action::UnsubscribeOwn:
        return "ClosesItsOwnHandle";
    case Action::UnsubscribeOther:
        return "ClosesAnotherHandle";
    case Action::CloseSubscriber:
        return "ClosesItsSubscriber";
    case Action::ClosePublisher:
        return "ClosesThePublisherThatDelivered";
    case Action::DropLastHandle:
        return "DropsTheLastReferenceToItsSubscriber";
    case Action::DropPublisher:
        return "DropsThePublisherThatDelivered";
    }
    return "?";
}

const char* nameOf(Delivery delivery) {
    return delivery == Delivery::WriterThread ? "OnTheWritersThread" : "OnTheListenerThread";
}

std::vector<Cell> allCells() {
    std::vector<Cell> cells;
    for (const auto kind : {Kind::Async, Kind::Notifier, Kind::Poll, Kind::ReadDataEvents}) {
        for (const auto action : {Action::PublishSameTopic, Action::PublishOtherTopic, Action::Subscribe,
                                  Action::UnsubscribeOwn, Action::UnsubscribeOther, Action::CloseSubscriber,
                                  Action::ClosePublisher, Action::DropLastHandle, Action::DropPublisher}) {
            // readDataEvents has no handle of its own.
            if (kind == Kind::ReadDataEvents && action == Action::UnsubscribeOwn) {
                continue;
            }
            for (const auto delivery : {Delivery::WriterThread, Delivery::ListenerThread}) {
                cells.push_back(Cell{kind, action, delivery});
            }
        }
    }
    return cells;
}

// A subscriber of topic "cell" and the publisher that feeds it, a publisher and a subscriber
// of topic "other", and the application's handles, with what the callbacks saw.
class Scene {
public:
    explicit Scene(const Cell& cell) : cell(cell) {
        participant = domain.participant();
        sender = cell.delivery == Delivery::WriterThread ? participant : remoteParticipant(domain.id());
        const dov::kiv::Kiv::Properties properties{{"dds.wait_for_ack.timeout_ms", "1000"}};
        auto made = std::make_shared<Subscriber>(domain.uri("cell"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
        subscriberImpl = made;
        readerHandle = made->dataReader()->get_instance_handle();
        subscriber = std::make_unique<SubscriberHandle>(std::move(made));
        publisher = std::make_unique<PublisherHandle>(domain.uri("cell"), QoSList{}, properties, sender, domain.kiv());
        otherPublisher =
            std::make_unique<PublisherHandle>(domain.uri("other"), QoSList{}, properties, participant, domain.kiv());
        otherSubscriber = std::make_unique<SubscriberHandle>(
            std::make_shared<Subscriber>(domain.uri("other"), QoSList{}, dov::kiv::Kiv::Properties{}, participant));
        vorn_test::warmUp<KeyedSample>(*publisher, *subscriber, *sample(9, -1));
        vorn_test::warmUp<KeyedSample>(*otherPublisher, *otherSubscriber, *sample(9, -1));
    }

    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    ~Scene() {
        std::vector<std::unique_ptr<kps::Subscription>> handles;
        std::unique_ptr<kps::Subscriber<KeyedSample>> subscribers[2];
        std::unique_ptr<kps::Publisher<KeyedSample>> publishers[2];
        {
            const std::lock_guard<std::recursive_mutex> lock(app);
            stopping = true;
            handles.push_back(std::move(own));
            handles.push_back(std::move(other));
            handles.push_back(std::move(added));
            subscribers[0] = std::move(subscriber);
            subscribers[1] = std::move(otherSubscriber);
            publishers[0] = std::move(publisher);
            publishers[1] = std::move(otherPublisher);
        }
        if (caller.joinable()) {
            caller.join();
        }
    }

    std::shared_ptr<KeyedSample> sample(uint32_t sensor, double value) {
        auto made = std::make_shared<KeyedSampleImpl>();
        made->setSensor(sensor);
        made->setValue(value);
        return made;
    }

    // Publishes two samples that wait in the reader, so that the first dispatch or poll batch
    // holds more than the sample at whose callback the action runs.
    void prime() {
        publish(1);
        publish(2);
        const auto waiting = subscriberImpl.lock();
        ASSERT_NE(waiting, nullptr);
        ASSERT_TRUE(vorn_test::eventually([&] { return waiting->dataReader()->get_unread_count() >= 2; }));
    }

    // Registers the subscription whose callback acts and one of another kind, and starts the
    // thread that polls or reads data events when the cell's kind needs one.
    void subscribe() {
        const std::lock_guard<std::recursive_mutex> lock(app);
        const auto onEvent = [this](kps::Subscriber<KeyedSample>& from, const kps::DataEvent<KeyedSample>& event) {
            delivered(from, event.getData()->getValue());
        };
        const auto onNotice = [this](kps::Subscriber<KeyedSample>& from) {
            if (late()) {
                ++lateCallbacks;
            }
            for (const auto& read : from.read(0)) {
                delivered(from, read->getValue());
            }
        };
        const auto quiet = [](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {};
        // The handle that a callback closes in the cells that close another one: an
        // asynchronous subscription of the other subscriber that takes everything published on
        // its topic, seen at work before the callbacks of the cell start, so that a callback of
        // it after its close would be seen too.
        const bool watched = cell.action == Action::UnsubscribeOther;
        if (watched) {
            other = otherSubscriber->subscribeAsync(
                Filter(), [this](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {
                    if (otherClosed) {
                        ++lateCallbacks;
                    }
                    ++otherSeen;
                });
            ASSERT_TRUE(vorn_test::eventually([&] { return publishOther(300) && otherSeen.load() > 0; }));
        }
        switch (cell.kind) {
        case Kind::Async:
            own = subscriber->subscribeAsync(ownFilter(), onEvent);
            if (!watched) {
                other = subscriber->subscribe(otherFilter(), quiet);
            }
            break;
        case Kind::Notifier:
            own = subscriber->subscribeAsync(ownFilter(), std::function<void(kps::Subscriber<KeyedSample>&)>(onNotice));
            if (!watched) {
                other = subscriber->subscribe(otherFilter(), quiet);
            }
            break;
        case Kind::Poll:
            own = subscriber->subscribe(ownFilter(), onEvent);
            if (!watched) {
                other = subscriber->subscribeAsync(otherFilter(), quiet);
            }
            caller = std::thread([this] { keepCalling([](kps::Subscriber<KeyedSample>& on) { on.poll(0, 5ms); }); });
            break;
        case Kind::ReadDataEvents:
            if (!watched) {
                other = subscriber->subscribeAsync(otherFilter(), quiet);
            }
            caller = std::thread([this] {
                keepCalling([this](kps::Subscriber<KeyedSample>& on) {
                    Events events;
                    on.readDataEvents(ownFilter(), events, 1, 20ms);
                    for (const auto& event : events) {
                        delivered(on, event->getData()->getValue());
                    }
                });
            });
            break;
        }
        // An application that keeps only its handles: the last of them, dropped by a callback,
        // takes the subscriber with it. Poll and readDataEvents need the subscriber itself.
        if (cell.action == Action::DropLastHandle && (cell.kind == Kind::Async || cell.kind == Kind::Notifier)) {
            subscriber.reset();
        }
    }

    // Publishes on the cell's topic unless the publisher is closed or gone; whether it published.
    bool publish(double value) {
        const std::lock_guard<std::recursive_mutex> lock(app);
        if (!publisher) {
            return false;
        }
        try {
            publisher->publish(*sample(1, value), 1000ms);
            return true;
        } catch (const dov::kiv::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), "Entity closed Uri: " + domain.uri("cell"));
            return false;
        }
    }

    // Publishes on topic "other"; whether it published.
    bool publishOther(double value) {
        const std::lock_guard<std::recursive_mutex> lock(app);
        if (!otherPublisher) {
            return false;
        }
        otherPublisher->publish(*sample(2, value), 1000ms);
        return true;
    }

    // Until the callback has acted, then what it threw ("" when nothing).
    std::string actionOutcome() {
        auto done = acted.get_future();
        if (done.wait_for(patient(std::chrono::milliseconds(10000))) != std::future_status::ready) {
            return "the action never ran";
        }
        return done.get();
    }

    const Cell cell;
    dov::kiv::testing::TestDomain domain;
    std::shared_ptr<fdds::DomainParticipant> participant;
    std::shared_ptr<fdds::DomainParticipant> sender;
    std::weak_ptr<Subscriber> subscriberImpl;
    fdds::InstanceHandle_t readerHandle;

    // The application's lock over its entities and handles.
    std::recursive_mutex app;
    std::unique_ptr<kps::Subscriber<KeyedSample>> subscriber;
    std::unique_ptr<kps::Publisher<KeyedSample>> publisher;
    std::unique_ptr<kps::Publisher<KeyedSample>> otherPublisher;
    std::unique_ptr<kps::Subscriber<KeyedSample>> otherSubscriber;
    std::unique_ptr<kps::Subscription> own;
    std::unique_ptr<kps::Subscription> other;
    std::unique_ptr<kps::Subscription> added;
    bool stopping = false;

    Recorded<double> seen;
    // Callbacks of the closed subscription or subscriber that started after its close returned.
    std::atomic<int> lateCallbacks{0};
    std::atomic<bool> ownClosed{false};
    std::atomic<bool> subscriberClosed{false};
    std::atomic<bool> otherClosed{false};
    std::atomic<int> otherSeen{0};

private:
    bool late() const { return ownClosed.load() || subscriberClosed.load(); }

    void delivered(kps::Subscriber<KeyedSample>& from, double value) {
        if (cell.kind != Kind::Notifier && late()) {
            ++lateCallbacks;
        }
        seen.add(value);
        if (value < 0 || actedOnce.exchange(true)) {
            return;
        }
        std::string outcome;
        try {
            act(from);
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        acted.set_value(outcome);
    }

    void act(kps::Subscriber<KeyedSample>& from) {
        const std::lock_guard<std::recursive_mutex> lock(app);
        switch (cell.action) {
        case Action::PublishSameTopic:
            publisher->publish(*sample(1, 100), 1000ms);
            break;
        case Action::PublishOtherTopic:
            otherPublisher->publish(*sample(2, 200), 1000ms);
            break;
        case Action::Subscribe:
            if (cell.kind == Kind::Poll) {
                added = from.subscribe(addedFilter(), [](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {});
            } else {
                added = from.subscribeAsync(addedFilter(),
                                            [](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {});
            }
            break;
        case Action::UnsubscribeOwn:
            own->close();
            ownClosed = true;
            break;
        case Action::UnsubscribeOther:
            other->close();
            otherClosed = true;
            break;
        case Action::CloseSubscriber:
            from.close();
            subscriberClosed = true;
            break;
        case Action::ClosePublisher:
            publisher->close();
            break;
        case Action::DropLastHandle:
            own.reset();
            other.reset();
            subscriber.reset();
            break;
        case Action::DropPublisher:
            publisher.reset();
            break;
        }
    }

    // Calls `call` on the subscriber over and over until the scene ends or the subscriber is
    // closed or gone. The subscriber is reached without the application's lock, as an
    // application's own polling thread would: only this thread's callbacks let go of it.
    template <typename Call>
    void keepCalling(const Call& call) {
        for (;;) {
            kps::Subscriber<KeyedSample>* on = nullptr;
            {
                const std::lock_guard<std::recursive_mutex> lock(app);
                if (stopping || !subscriber) {
                    return;
                }
                on = subscriber.get();
            }
            try {
                call(*on);
            } catch (const dov::kiv::IllegalStateException&) {
                return;
            }
        }
    }

    std::atomic<bool> actedOnce{false};
    std::promise<std::string> acted;
    std::thread caller;
};

class CallbackRule : public ::testing::TestWithParam<Cell> {};

TEST_P(CallbackRule, ActionCompletesAndNoCallbackStartsAfterClose) {
    const Watchdog watchdog(currentTestName(), patient(std::chrono::milliseconds(30000)));
    const Cell cell = GetParam();
    Scene scene(cell);
    scene.prime();
    scene.subscribe();
    scene.publish(3);
    scene.publish(4);
    ASSERT_EQ(scene.actionOutcome(), "");

    switch (cell.action) {
    case Action::PublishSameTopic:
        // The sample the callback published reaches the subscriber like any other.
        EXPECT_TRUE(vorn_test::eventually([&] {
            const auto values = scene.seen.now();
            return std::find(values.begin(), values.end(), 100.0) != values.end();
        }));
        break;
    case Action::PublishOtherTopic: {
        Events events;
        EXPECT_EQ(scene.otherSubscriber->readDataEvents(Filter(), events, 1, patient(std::chrono::milliseconds(5000))), 1u);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->getData()->getValue(), 200.0);
        break;
    }
    case Action::Subscribe: {
        const std::lock_guard<std::recursive_mutex> lock(scene.app);
        EXPECT_NE(scene.added, nullptr);
        break;
    }
    case Action::ClosePublisher:
        EXPECT_FALSE(scene.publish(5)) << "a publish after the close went through";
        break;
    case Action::CloseSubscriber: {
        const auto closed = scene.subscriberImpl.lock();
        ASSERT_NE(closed, nullptr);
        EXPECT_THROW(closed->poll(0, 0ms), dov::kiv::IllegalStateException);
        break;
    }
    case Action::DropLastHandle:
        // With its last reference the subscriber went, and its reader with it.
        EXPECT_TRUE(vorn_test::eventually([&] { return scene.subscriberImpl.expired(); }));
        EXPECT_TRUE(vorn_test::eventually([&] { return !scene.participant->contains_entity(scene.readerHandle); }));
        break;
    case Action::UnsubscribeOwn:
    case Action::UnsubscribeOther:
    case Action::DropPublisher:
        break;
    }
    // Whatever still publishes on the topics reaches no callback of what was closed.
    for (double value = 6; value <= 8; ++value) {
        scene.publish(value);
        if (cell.action == Action::UnsubscribeOther) {
            scene.publishOther(value);
        }
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(scene.lateCallbacks.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cells, CallbackRule, ::testing::ValuesIn(allCells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return std::string(nameOf(info.param.kind)) + "Callback" + nameOf(info.param.action) +
                                    nameOf(info.param.delivery);
                         });

} // namespace
} // namespace vorn::test::dds

// How a process that uses the DDS binding ends: exit() from every kind of callback, exit while
// a callback is blocked or slow, loans, waits and a running publisher left at exit or at the
// end of main, exit while another process floods a subscriber, and a forked child's exit. Each
// scene runs in a child process (this program again, with a filter naming the scene), whose
// exit status and output are checked within a bound: a process that hangs is killed and the
// test fails.
//
// Beside them, in this process: a second close from outside a callback waits for the callback
// that closed the entity first and is still running.

#include "KeyedWriter.hpp"

#include <Patience.hpp>
#include <Scenes.hpp>

#include <kiv/dds/detail/ps/publisherDelegator.hpp>
#include <kiv/dds/detail/ps/subscriberDelegator.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace kps = dov::kiv::ps;
namespace ps = dov::kiv::dds::detail::ps;
using Subscriber = ps::DdsSubscriber<KeyedSample, KeyedSampleImpl>;
using SubscriberHandle = ps::DdsSubscriberDelegator<KeyedSample, KeyedSampleImpl>;
using PublisherHandle = ps::DdsPublisherDelegator<KeyedSample, KeyedSampleImpl>;
using Filter = kps::DataEventFilter<KeyedSample>;
using QoSList = std::vector<std::shared_ptr<kps::qos::QoS>>;
using Events = std::vector<std::shared_ptr<kps::DataEvent<KeyedSample>>>;
using vorn_test::patient;
using vorn_test::Ending;
using vorn_test::Started;
using vorn_test::describe;
using vorn_test::finishScene;
using vorn_test::runScene;
using vorn_test::startScene;
using namespace std::chrono_literals;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::shared_ptr<KeyedSample> reading(uint32_t sensor, double value) {
    auto made = std::make_shared<KeyedSampleImpl>();
    made->setSensor(sensor);
    made->setValue(value);
    return made;
}

const std::chrono::milliseconds sceneBound = patient(std::chrono::milliseconds(30000));

// ---------------------------------------------------------------------------------------------
// exit() from a callback of each kind, on the thread that runs it.

TEST(DISABLED_Scene, ExitFromCallback) {
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    const auto subscriber =
        std::make_shared<Subscriber>(domain.uri("exit"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    // The binding's publisher: the end of the process, under way on the callback's thread,
    // closes it under this thread's writes.
    PublisherHandle publisher(domain.uri("exit"), QoSList{}, dov::kiv::Kiv::Properties{}, participant, domain.kiv());
    const auto onEvent = [](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) {
        say("exiting from the callback");
        std::exit(0);
    };
    const auto onNotice = [](kps::Subscriber<KeyedSample>&) {
        say("exiting from the callback");
        std::exit(0);
    };
    const std::string kind = setting("VORN_SCENE_KIND");
    std::unique_ptr<kps::Subscription> handle;
    if (kind == "notifier") {
        handle = subscriber->subscribeAsync(Filter(), std::function<void(kps::Subscriber<KeyedSample>&)>(onNotice));
    } else if (kind == "poll") {
        handle = subscriber->subscribe(Filter(), onEvent);
    } else {
        handle = subscriber->subscribeAsync(Filter(), onEvent);
    }
    for (int i = 0; i < 1000; ++i) {
        try {
            publisher.publish(*reading(1, i), 1000ms);
        } catch (const dov::kiv::IllegalStateException&) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
        if (kind == "poll") {
            subscriber->poll(0, 10ms);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    say("no callback ran");
    std::exit(3);
}

class ExitFromCallback : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitFromCallback, EndsTheProcessWithItsStatus) {
    const auto ending = runScene("ExitFromCallback", {std::string("VORN_SCENE_KIND=") + GetParam()}, sceneBound);
    EXPECT_TRUE(ending.exited && ending.status == 0) << describe(ending);
    EXPECT_NE(ending.output.find("exiting from the callback"), std::string::npos) << ending.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExitFromCallback, ::testing::Values("async", "notifier", "poll"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// exit() on the main thread while an asynchronous callback is blocked for good, or slow: the
// slow one is waited for, the blocked one is left.

TEST(DISABLED_Scene, ExitDuringCallback) {
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    const auto subscriber =
        std::make_shared<Subscriber>(domain.uri("busy"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    PublisherHandle publisher(domain.uri("busy"), QoSList{}, dov::kiv::Kiv::Properties{}, participant, domain.kiv());
    const bool blocked = setting("VORN_SCENE_KIND") == "blocked";
    std::promise<void> entered;
    std::atomic<bool> once{false};
    // Never destroyed: the process's end would wait for the blocked waiter to leave.
    static auto* never = new std::mutex;
    static auto* nothing = new std::condition_variable;
    auto handle = subscriber->subscribeAsync(Filter(), [&](kps::Subscriber<KeyedSample>&,
                                                             const kps::DataEvent<KeyedSample>&) {
        if (once.exchange(true)) {
            return;
        }
        entered.set_value();
        if (blocked) {
            std::unique_lock<std::mutex> lock(*never);
            nothing->wait(lock, [] { return false; });
        }
        std::this_thread::sleep_for(1500ms);
        say("the slow callback ended");
    });
    auto inside = entered.get_future();
    while (inside.wait_for(10ms) != std::future_status::ready) {
        publisher.publish(*reading(1, 1), 1000ms);
    }
    std::exit(0);
}

struct DuringCallback {
    const char* kind;
    bool waitedFor;
};

class ExitDuringCallback : public ::testing::TestWithParam<DuringCallback> {};

TEST_P(ExitDuringCallback, EndsTheProcessAfterWaitingForTheCallbackUpToABound) {
    const auto ending =
        runScene("ExitDuringCallback", {std::string("VORN_SCENE_KIND=") + GetParam().kind}, sceneBound);
    EXPECT_TRUE(ending.exited && ending.status == 0) << describe(ending);
    EXPECT_EQ(ending.output.find("the slow callback ended") != std::string::npos, GetParam().waitedFor)
        << ending.output;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ExitDuringCallback,
                         ::testing::Values(DuringCallback{"slow", true}, DuringCallback{"blocked", false}),
                         [](const ::testing::TestParamInfo<DuringCallback>& info) {
                             return std::string(info.param.kind);
                         });

// ---------------------------------------------------------------------------------------------
// The end of the process with a loan held, a thread waiting in readDataEvents, one polling and
// one publishing, reached by exit() or by the end of main. What the process still holds is
// let go of after the binding's end, at the static teardown, as an interpreter's leftovers
// would be.

struct Leftovers {
    std::shared_ptr<Subscriber> subscriber;
    std::shared_ptr<kps::LoanedDataEntity<KeyedSample>> loan;
    std::shared_ptr<kps::Publisher<KeyedSample>> publisher;
    std::unique_ptr<kps::Subscription> handle;
};
Leftovers leftovers;

TEST(DISABLED_Scene, EndWithWorkInFlight) {
    static dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    leftovers.subscriber =
        std::make_shared<Subscriber>(domain.uri("inflight"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    leftovers.publisher = std::make_shared<PublisherHandle>(domain.uri("inflight"), QoSList{},
                                                            dov::kiv::Kiv::Properties{}, participant, domain.kiv());
    leftovers.handle = leftovers.subscriber->subscribe(Filter(), [](kps::Subscriber<KeyedSample>&,
                                                                    const kps::DataEvent<KeyedSample>&) {});
    ASSERT_TRUE(vorn_test::eventually([] {
        leftovers.publisher->publish(*reading(1, 1), 1000ms);
        leftovers.loan = leftovers.subscriber->loanedRead();
        return leftovers.loan != nullptr;
    }));
    const auto subscriber = leftovers.subscriber;
    // Each runs until the end of the process closes what it uses.
    std::thread([subscriber] {
        Events events;
        try {
            subscriber->readDataEvents(Filter(), events, 1000000, 60000ms);
        } catch (const dov::kiv::IllegalStateException&) {
        }
    }).detach();
    std::thread([subscriber] {
        try {
            for (;;) {
                subscriber->poll(0, 60000ms);
            }
        } catch (const dov::kiv::IllegalStateException&) {
        }
    }).detach();
    // The publishing thread holds a share, as a thread of an interpreter holds a reference: the
    // publisher goes at the teardown or at the thread's end, whichever comes last.
    std::thread([publisher = leftovers.publisher] {
        try {
            for (double value = 0;; ++value) {
                publisher->publish(*reading(2, value), 1000ms);
            }
        } catch (const dov::kiv::IllegalStateException&) {
        }
    }).detach();
    std::this_thread::sleep_for(200ms);
    say("ending");
    if (setting("VORN_SCENE_KIND") == "exit") {
        std::exit(0);
    }
}

class EndWithWorkInFlight : public ::testing::TestWithParam<const char*> {};

TEST_P(EndWithWorkInFlight, EndsTheProcessCleanly) {
    const auto ending =
        runScene("EndWithWorkInFlight", {std::string("VORN_SCENE_KIND=") + GetParam()}, sceneBound);
    EXPECT_TRUE(ending.exited && ending.status == 0) << describe(ending);
    EXPECT_NE(ending.output.find("ending"), std::string::npos) << ending.output;
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWithWorkInFlight, ::testing::Values("exit", "main"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param == std::string("exit") ? "Exit" : "EndOfMain");
                         });

// ---------------------------------------------------------------------------------------------
// exit() while another process floods a subscriber with asynchronous, notifier and poll
// callbacks, twenty times over.

std::string sharedUri(const std::string& topic) {
    return "dds.ps://" + setting("VORN_SCENE_DOMAIN") + "/" + topic;
}

TEST(DISABLED_Scene, Flood) {
    dov::kiv::testing::useLoopbackTransport();
    const auto kiv = dov::kiv::dds::detail::DdsKiv::create();
    const auto participant = kiv->getDomainParticipant(sharedUri("flood"), {});
    PublisherHandle publisher(sharedUri("flood"), QoSList{}, {{"dds.wait_for_ack.timeout_ms", "0"}}, participant, kiv);
    say("flooding");
    for (double value = 0;; ++value) {
        try {
            publisher.publish(*reading(static_cast<uint32_t>(value) % 8, value), 100ms);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(1ms);
        }
    }
}

TEST(DISABLED_Scene, ExitWhileFlooded) {
    dov::kiv::testing::useLoopbackTransport();
    const auto kiv = dov::kiv::dds::detail::DdsKiv::create();
    const auto participant = kiv->getDomainParticipant(sharedUri("flood"), {});
    const auto subscriber =
        std::make_shared<Subscriber>(sharedUri("flood"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    std::atomic<int> received{0};
    using kps::InstanceState;
    Filter alive;
    alive.setInstanceState(InstanceState::ALIVE);
    Filter gone;
    gone.setInstanceState(InstanceState::NOT_ALIVE);
    auto async = subscriber->subscribeAsync(
        alive, [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) { ++received; });
    auto notifier = subscriber->subscribeAsync(
        gone, std::function<void(kps::Subscriber<KeyedSample>&)>([](kps::Subscriber<KeyedSample>& from) { from.read(0); }));
    std::thread([subscriber] {
        try {
            for (;;) {
                subscriber->poll(0, 50ms);
            }
        } catch (const dov::kiv::IllegalStateException&) {
        }
    }).detach();
    const auto giveUp = std::chrono::steady_clock::now() + patient(std::chrono::milliseconds(20000));
    while (received.load() < 100 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    say("received " + std::to_string(received.load()));
    std::exit(received.load() >= 100 ? 0 : 4);
}

TEST(ExitWhileFlooded, EndsCleanlyEveryTime) {
    dov::kiv::testing::TestDomain domain;
    const std::string shared = "VORN_SCENE_DOMAIN=" + std::to_string(domain.id());
    const Started flooder = startScene("Flood", {shared});
    int clean = 0;
    std::string failures;
    for (int run = 0; run < 20; ++run) {
        const auto ending = runScene("ExitWhileFlooded", {shared}, sceneBound);
        if (ending.exited && ending.status == 0) {
            ++clean;
        } else {
            failures += "run " + std::to_string(run) + ": " + describe(ending) + "\n";
        }
    }
    kill(flooder.pid, SIGKILL);
    const auto flood = finishScene(flooder, patient(std::chrono::milliseconds(5000)));
    EXPECT_NE(flood.output.find("flooding"), std::string::npos) << flood.output;
    EXPECT_EQ(clean, 20) << failures;
}

// ---------------------------------------------------------------------------------------------
// A child forked while the binding runs (a subscriber with callbacks, fed by a publisher of the
// same process) ends normally, letting go of what it inherited and then calling exit().

TEST(DISABLED_Scene, ForkedChildExits) {
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    auto subscriber =
        std::make_shared<Subscriber>(domain.uri("fork"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    auto publisher = std::make_unique<PublisherHandle>(domain.uri("fork"), QoSList{}, dov::kiv::Kiv::Properties{},
                                                       participant, domain.kiv());
    std::atomic<int> received{0};
    auto handle = subscriber->subscribeAsync(
        Filter(), [&](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) { ++received; });
    ASSERT_TRUE(vorn_test::eventually([&] {
        publisher->publish(*reading(1, 1), 1000ms);
        return received.load() > 0;
    }));
    std::atomic<bool> publishing{true};
    std::thread feeding([&] {
        for (double value = 0; publishing; ++value) {
            publisher->publish(*reading(1, value), 1000ms);
        }
    });
    const pid_t child = fork();
    if (child == 0) {
        handle.reset();
        subscriber.reset();
        std::exit(0);
    }
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + patient(std::chrono::milliseconds(10000));
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    publishing = false;
    feeding.join();
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        say("the forked child hung");
        std::exit(5);
    }
    say(WIFEXITED(status) ? "the forked child exited with " + std::to_string(WEXITSTATUS(status))
                          : "the forked child ended by signal " + std::to_string(WTERMSIG(status)));
    std::exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 6);
}

TEST(ForkedChild, ExitsCleanly) {
    const auto ending = runScene("ForkedChildExits", {}, sceneBound);
    EXPECT_TRUE(ending.exited && ending.status == 0) << describe(ending);
    EXPECT_NE(ending.output.find("the forked child exited with 0"), std::string::npos) << ending.output;
}

// ---------------------------------------------------------------------------------------------
// A callback closes its subscriber, or its own subscription handle, and goes on running; the
// application then closes the same entity from outside any callback, which waits for that
// callback before it returns, as the first close would have.

enum class Closed { Subscriber, Handle };
enum class Via { Async, Poll };

struct SecondClose {
    Closed closed;
    Via via;
};

class SecondCloseFromOutside : public ::testing::TestWithParam<SecondClose> {};

TEST_P(SecondCloseFromOutside, WaitsForTheCallbackThatClosedFirst) {
    dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    auto subscriber =
        std::make_shared<Subscriber>(domain.uri("again"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    KeyedWriter writer(participant, "again");
    ASSERT_TRUE(writer.matched());
    std::promise<void> closedInside;
    std::atomic<bool> once{false};
    std::atomic<bool> finished{false};
    std::unique_ptr<kps::Subscription> handle;
    const auto onEvent = [&](kps::Subscriber<KeyedSample>& from, const kps::DataEvent<KeyedSample>&) {
        if (once.exchange(true)) {
            return;
        }
        if (GetParam().closed == Closed::Subscriber) {
            from.close();
        } else {
            handle->close();
        }
        closedInside.set_value();
        std::this_thread::sleep_for(300ms);
        finished = true;
    };
    std::thread polling;
    if (GetParam().via == Via::Async) {
        handle = subscriber->subscribeAsync(Filter(), onEvent);
    } else {
        handle = subscriber->subscribe(Filter(), onEvent);
        polling = std::thread([subscriber] {
            try {
                subscriber->poll(0, patient(std::chrono::milliseconds(2000)));
            } catch (const dov::kiv::IllegalStateException&) {
            }
        });
    }
    writer.write(1, 1);
    ASSERT_EQ(closedInside.get_future().wait_for(patient(std::chrono::milliseconds(10000))), std::future_status::ready);
    if (GetParam().closed == Closed::Subscriber) {
        subscriber->close();
    } else {
        handle->close();
    }
    EXPECT_TRUE(finished.load()) << "the close returned while the callback still ran";
    if (polling.joinable()) {
        polling.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Entities, SecondCloseFromOutside,
                         ::testing::Values(SecondClose{Closed::Subscriber, Via::Async},
                                           SecondClose{Closed::Subscriber, Via::Poll},
                                           SecondClose{Closed::Handle, Via::Async},
                                           SecondClose{Closed::Handle, Via::Poll}),
                         [](const ::testing::TestParamInfo<SecondClose>& info) {
                             return std::string(info.param.closed == Closed::Subscriber ? "Subscriber" : "Handle") +
                                    (info.param.via == Via::Async ? "Async" : "Poll");
                         });

} // namespace
} // namespace vorn::test::dds

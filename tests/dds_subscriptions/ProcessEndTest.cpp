// How a process that uses the DDS binding ends, in the scenes the table of every entity kind
// (tests/process_end) does not hold: exit while a callback is blocked or slow, loans, waits and
// a running publisher left at exit or at the end of main and let go of by the static teardown,
// exit while another process floods a subscriber, and every kind of read under way on other
// threads at the end (a read held up past the end's bound included). Each scene runs in a child
// process (this program again, with a filter naming the scene), whose exit status and output
// are checked within a bound: a process that hangs is killed and the test fails.
//
// Beside them, in this process: a second close from outside a callback waits for the callback
// that closed the entity first and is still running.

#include "KeyedWriter.hpp"

#include <Patience.hpp>
#include <Scenes.hpp>

#include <kiv/dds/detail/ps/DdsPublisherDelegator.hpp>
#include <kiv/dds/detail/ps/DdsSubscriberDelegator.hpp>
#include <kiv/dds/detail/ps/MrvDdsSubscriber.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsKiv.hpp>
#include <dov/kiv/testing/TestDomain.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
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
using vorn_test::say;
using vorn_test::setting;
using vorn_test::startScene;
using namespace std::chrono_literals;

std::shared_ptr<KeyedSample> reading(uint32_t sensor, double value) {
    auto made = std::make_shared<KeyedSampleImpl>();
    made->setSensor(sensor);
    made->setValue(value);
    return made;
}

const std::chrono::milliseconds sceneBound = patient(std::chrono::milliseconds(30000));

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
// A loan still out at the end keeps its reader: an exit handler that runs after the binding's
// end reads the loaned sample and gives it back.

std::shared_ptr<kps::LoanedDataEntity<KeyedSample>> heldLoan;

void readTheHeldLoan() {
    const KeyedSample& data = heldLoan->getData();
    say("the loan shows " + std::to_string(data.getSensor()) + " " + data.getLabel());
    heldLoan->close();
    heldLoan.reset();
}

TEST(DISABLED_Scene, LoanHeldAtTheEnd) {
    // Registered before the binding's end is, so it runs after it.
    std::atexit(readTheHeldLoan);
    static dov::kiv::testing::TestDomain domain;
    const auto participant = domain.participant();
    static const auto subscriber =
        std::make_shared<Subscriber>(domain.uri("held"), QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    static PublisherHandle publisher(domain.uri("held"), QoSList{}, dov::kiv::Kiv::Properties{}, participant,
                                     domain.kiv());
    auto sample = reading(3, 0);
    sample->setLabel(std::string(100, 'h'));
    ASSERT_TRUE(vorn_test::eventually([&] {
        publisher.publish(*sample, 1000ms);
        heldLoan = subscriber->loanedRead();
        return heldLoan != nullptr;
    }));
    say("ending");
    std::exit(0);
}

TEST(LoanHeldAtTheEnd, StaysReadableUntilItGoesBack) {
    const auto ending = runScene("LoanHeldAtTheEnd", {}, sceneBound);
    EXPECT_TRUE(ending.exited && ending.status == 0) << describe(ending);
    EXPECT_NE(ending.output.find("the loan shows 3 " + std::string(100, 'h') + "\n"), std::string::npos)
        << ending.output;
}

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
// The end of the process while three threads each loop on one kind of read that takes what
// waits without waiting for more, fed by a publisher of this process or by the flooding one of
// another process, reached by exit() or by the end of main. Every read ends before the binding
// deletes what it uses or is refused as on a closed subscriber; none fails otherwise. Then a
// read held up past the end's bound, which keeps what it uses until it ends.

std::atomic<std::size_t> samplesRead{0};

// One read of the kind a scene names; what it took.
using ReadOnce = std::function<std::size_t(uint32_t sensor)>;

ReadOnce readOf(const std::string& kind, const std::shared_ptr<Subscriber>& subscriber,
                const std::shared_ptr<ps::MrvDdsSubscriber<KeyedSample, KeyedSampleImpl>>& mostRecent) {
    if (kind == "Read") {
        return [subscriber](uint32_t) { return subscriber->read(0).size(); };
    }
    if (kind == "ReadInstance") {
        return [subscriber](uint32_t sensor) { return subscriber->readInstance(*reading(sensor, 0)) ? 1u : 0u; };
    }
    if (kind == "ReadInstanceValue") {
        return [subscriber](uint32_t sensor) {
            KeyedSampleImpl into;
            return subscriber->readInstance(*reading(sensor, 0), into) ? 1u : 0u;
        };
    }
    if (kind == "LoanedRead" || kind == "LoanedReadInstance") {
        const bool instance = kind == "LoanedReadInstance";
        return [subscriber, instance](uint32_t sensor) -> std::size_t {
            const auto loan = instance ? subscriber->loanedReadInstance(*reading(sensor, 0)) : subscriber->loanedRead();
            if (!loan) {
                return 0;
            }
            const bool seen = loan->getData().getSensor() < 8;
            loan->close();
            return seen ? 1 : 0;
        };
    }
    if (kind == "ReadDataEvents") {
        return [subscriber](uint32_t) {
            Events events;
            return subscriber->readDataEvents(Filter(), events, 0, 0ms);
        };
    }
    if (kind == "Poll") {
        return [subscriber](uint32_t) { return subscriber->poll(0, 0ms); };
    }
    return [mostRecent](uint32_t) { return mostRecent->readMostRecent(0ms).size(); };
}

// What the end of main leaves to the static teardown.
struct ReadLeftovers {
    std::shared_ptr<kps::Publisher<KeyedSample>> publisher;
    std::unique_ptr<kps::Subscription> handle;
};
ReadLeftovers readLeftovers;

// The subscriber that the scene's kind of read (VORN_SCENE_KIND) reads, fed by a publisher of
// this process or, given VORN_SCENE_DOMAIN, by the flooding process; its read. Kept by the
// read and the publishing thread, as an interpreter's objects are kept by its threads.
ReadOnce readsOfTheScene() {
    const std::string kind = setting("VORN_SCENE_KIND");
    const bool remote = !setting("VORN_SCENE_DOMAIN").empty();
    static dov::kiv::testing::TestDomain domain;
    const std::string uri = remote ? sharedUri("flood") : domain.uri("flood");
    const auto participant = domain.kiv()->getDomainParticipant(uri, {});
    std::shared_ptr<Subscriber> subscriber;
    std::shared_ptr<ps::MrvDdsSubscriber<KeyedSample, KeyedSampleImpl>> mostRecent;
    if (kind == "ReadMostRecent") {
        mostRecent = std::make_shared<ps::MrvDdsSubscriber<KeyedSample, KeyedSampleImpl>>(
            uri, QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    } else {
        subscriber = std::make_shared<Subscriber>(uri, QoSList{}, dov::kiv::Kiv::Properties{}, participant);
    }
    if (kind == "Poll") {
        readLeftovers.handle = subscriber->subscribe(
            Filter(), [](kps::Subscriber<KeyedSample>&, const kps::DataEvent<KeyedSample>&) { ++samplesRead; });
    }
    if (!remote) {
        readLeftovers.publisher = std::make_shared<PublisherHandle>(uri, QoSList{}, dov::kiv::Kiv::Properties{},
                                                                    participant, domain.kiv());
        std::thread([publisher = readLeftovers.publisher] {
            try {
                for (double value = 0;; ++value) {
                    publisher->publish(*reading(static_cast<uint32_t>(value) % 8, value), 1000ms);
                }
            } catch (const dov::kiv::IllegalStateException&) {
            }
        }).detach();
    }
    return readOf(kind, subscriber, mostRecent);
}

bool readsTookSamples() {
    return vorn_test::eventually([] { return samplesRead.load() >= 100; }, patient(20000ms));
}

TEST(DISABLED_Scene, ReadsInFlight) {
    const ReadOnce readOnce = readsOfTheScene();
    for (uint32_t thread = 0; thread < 3; ++thread) {
        std::thread([readOnce, thread] {
            for (uint32_t sensor = thread;; ++sensor) {
                try {
                    samplesRead += readOnce(sensor % 8);
                } catch (const dov::kiv::IllegalStateException&) {
                    return;
                } catch (const std::exception& e) {
                    say(std::string("unexpected failure of a read: ") + e.what());
                    return;
                }
            }
        }).detach();
    }
    ASSERT_TRUE(readsTookSamples()) << "the reads took " << samplesRead.load() << " samples";
    say("ending");
    if (setting("VORN_SCENE_END") == "exit") {
        std::exit(0);
    }
}

const std::vector<const char*> readKinds{"Read",           "ReadInstance", "ReadInstanceValue", "LoanedRead",
                                         "LoanedReadInstance", "ReadDataEvents", "Poll",           "ReadMostRecent"};

struct ReadsAtTheEnd {
    const char* read;
    const char* end;
    bool remote;
};

void PrintTo(const ReadsAtTheEnd& c, std::ostream* out) {
    *out << c.read << " at " << c.end << (c.remote ? " from another process" : " from this process");
}

class ReadsInFlight : public ::testing::TestWithParam<ReadsAtTheEnd> {};

TEST_P(ReadsInFlight, EndTheProcessCleanly) {
    const auto& c = GetParam();
    dov::kiv::testing::TestDomain domain;
    std::vector<std::string> settings{std::string("VORN_SCENE_KIND=") + c.read,
                                      std::string("VORN_SCENE_END=") + c.end};
    std::optional<Started> flooder;
    if (c.remote) {
        settings.push_back("VORN_SCENE_DOMAIN=" + std::to_string(domain.id()));
        flooder = startScene("Flood", {settings.back()});
    }
    // Each run is a race of the reads with the end: a few runs here, more by repeating the test.
    std::string failures;
    for (int run = 0; run < 3; ++run) {
        const auto ending = runScene("ReadsInFlight", settings, sceneBound);
        if (!ending.exited || ending.status != 0 || ending.output.find("ending") == std::string::npos ||
            ending.output.find("unexpected") != std::string::npos) {
            failures += "run " + std::to_string(run) + ": " + describe(ending) + "\n";
        }
    }
    if (flooder) {
        kill(flooder->pid, SIGKILL);
        finishScene(*flooder, patient(std::chrono::milliseconds(5000)));
    }
    EXPECT_TRUE(failures.empty()) << failures;
}

std::vector<ReadsAtTheEnd> readsAtTheEnd() {
    std::vector<ReadsAtTheEnd> cases;
    for (const char* read : readKinds) {
        for (const char* end : {"exit", "main"}) {
            for (const bool remote : {false, true}) {
                cases.push_back({read, end, remote});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadsInFlight, ::testing::ValuesIn(readsAtTheEnd()),
                         [](const ::testing::TestParamInfo<ReadsAtTheEnd>& info) {
                             return std::string(info.param.read) +
                                    (info.param.end == std::string("exit") ? "AtExit" : "AtTheEndOfMain") +
                                    (info.param.remote ? "FromAnotherProcess" : "FromThisProcess");
                         });

// The read held up: a signal stops the reading thread inside a read for longer than the end
// waits, as a thread the scheduler leaves aside would be. An exit handler registered before the
// binding's own waits, after the binding's end, until the read has ended.

std::atomic<bool> insideRead{false};
// 0: no signal yet; 1: it held a read up; -1: it came between two reads.
std::atomic<int> heldUp{0};
std::atomic<bool> heldUpReadOver{false};

extern "C" void holdTheReadUp(int) {
    const int saved = errno;
    if (!insideRead.load()) {
        heldUp = -1;
    } else {
        heldUp = 1;
        timespec pause{3, 500000000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

void awaitTheHeldUpRead() {
    const auto giveUp = std::chrono::steady_clock::now() + patient(std::chrono::milliseconds(10000));
    while (!heldUpReadOver.load() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
}

TEST(DISABLED_Scene, ReadHeldUpAtTheEnd) {
    std::atexit(awaitTheHeldUpRead);
    struct sigaction action {};
    action.sa_handler = holdTheReadUp;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    std::thread reader([readOnce = readsOfTheScene()]() mutable {
        for (uint32_t sensor = 0;; ++sensor) {
            try {
                insideRead = true;
                samplesRead += readOnce(sensor % 8);
                insideRead = false;
                if (heldUp.load() == 1) {
                    say("the held-up read ended");
                    break;
                }
            } catch (const dov::kiv::IllegalStateException&) {
                // Held up before it counted as a read under way: refused once it goes on.
                say(heldUp.load() == 1 ? "the held-up read was refused" : "a read was refused");
                break;
            } catch (const std::exception& e) {
                say(std::string("unexpected failure of a read: ") + e.what());
                break;
            }
        }
        // The subscriber goes here, while the exit handler waits: not under the static teardown
        // that follows it.
        readOnce = nullptr;
        heldUpReadOver = true;
    });
    const pthread_t thread = reader.native_handle();
    reader.detach();
    ASSERT_TRUE(readsTookSamples()) << "the reads took " << samplesRead.load() << " samples";
    while (heldUp.load() != 1) {
        heldUp = 0;
        ASSERT_EQ(pthread_kill(thread, SIGUSR1), 0);
        ASSERT_TRUE(vorn_test::eventually([] { return heldUp.load() != 0; }));
    }
    say("ending");
    std::exit(0);
}

class ReadHeldUpAtTheEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(ReadHeldUpAtTheEnd, KeepsWhatItUsesUntilItEnds) {
    const auto ending = runScene("ReadHeldUpAtTheEnd", {std::string("VORN_SCENE_KIND=") + GetParam()}, sceneBound);
    EXPECT_TRUE(ending.exited && ending.status == 0) << describe(ending);
    EXPECT_NE(ending.output.find("ending"), std::string::npos) << ending.output;
    EXPECT_NE(ending.output.find("the held-up read"), std::string::npos) << ending.output;
    EXPECT_EQ(ending.output.find("unexpected"), std::string::npos) << ending.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadHeldUpAtTheEnd, ::testing::ValuesIn(readKinds),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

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

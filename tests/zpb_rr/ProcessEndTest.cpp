// How a process that uses the zpb binding ends: exit() from each of the runtime's threads (a
// subscription callback, a connection listener, a servant, a continuation) while other threads
// publish and call a service of the process; exit() from main and the end of main with more of
// the same in flight, a most-recent-value reader and a readDataEvents loop among it; an entity
// made on one thread while another ends the process; and a forked child that returns from the
// function holding what the parent made. Each scene runs in a child process (this program
// again, with a filter naming the scene) whose exit status and output are checked within a
// bound: a child that hangs is killed and the test fails. The racy scenes run several times.

#include <Loopback.hpp>
#include <Patience.hpp>
#include <Scenes.hpp>
#include <VornifZpbCommandCases.hpp>

#include <vornif/StartGuidingArgs.hpp>
#include <vornif/VornCmdsAsync.hpp>
#include <vornif/VornCmdsSync.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/KivTypeTraits.hpp>
#include <dov/kiv/QemFactory.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/rr/Server.hpp>
#include <dov/kiv/testing/InMemoryTracing.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Case = zpb_commands::CommandCase<vornif::VornCmds>;
using EchoServant = Case::EchoServant;
using Sample = vornif::StartGuidingArgs;
using vorn_test::describe;
using vorn_test::patient;
using vorn_test::runScene;
using vorn_test::say;
using vorn_test::setting;
using namespace std::chrono_literals;

// The status every scene ends the process with; gtest's own would be 0 or 1.
constexpr int ENDED = 7;

std::string topicUri(const std::string& name) {
    return "zpb.ps://127.0.0.1:" + std::to_string(zpb_commands::nextPort()) + "/end/" + name;
}

std::shared_ptr<Sample> sampleOf(dov::kiv::ps::Publisher<Sample>& publisher) {
    std::shared_ptr<Sample> sample(publisher.createDataEntity());
    sample->setCamera(vorntypes::IMG_GP1);
    sample->setForce(true);
    return sample;
}

// Work in flight: threads that publish on a topic and call a service of this process for as
// long as the process lives. Each holds a share of what it uses, as an application's threads
// do, so that nothing of it goes before the process's end; a failed call or publish is
// counted and tried again.
struct Traffic {
    std::string topic = topicUri("traffic");
    std::shared_ptr<zpb_commands::Loopback<Case>> service =
        std::make_shared<zpb_commands::Loopback<Case>>(std::make_shared<EchoServant>(), true);
    std::atomic<long> published{0};
    std::atomic<long> answered{0};

    void publishing(int threads) {
        for (int n = 0; n < threads; ++n) {
            std::shared_ptr<dov::kiv::ps::Publisher<Sample>> publisher =
                dov::kiv::QemFactory().getPublisher<Sample>(topic, {}, {});
            std::thread([this, publisher] {
                const auto sample = sampleOf(*publisher);
                for (;;) {
                    try {
                        publisher->publish(*sample, 100ms);
                        ++published;
                    } catch (const std::exception&) {
                    }
                }
            }).detach();
        }
    }

    void calling(int threads) {
        for (int n = 0; n < threads; ++n) {
            std::shared_ptr<vornif::VornCmdsSync> client = service->client<vornif::VornCmdsSync>(
                zpb_commands::replyTime(2000));
            std::thread([this, client] {
                for (;;) {
                    try {
                        client->Ping();
                        ++answered;
                    } catch (const std::exception&) {
                    }
                }
            }).detach();
        }
    }

    // Until every thread is at work.
    bool flowing() {
        const long calls = answered.load();
        const long samples = published.load();
        return vorn_test::eventually([&] { return answered.load() > calls + 2 && published.load() > samples + 20; });
    }
};

// Never destroyed: the scenes' threads use it until the process ends.
Traffic& traffic() {
    static auto* made = new Traffic;
    return *made;
}

// Kept until the process ends, as what main holds in its locals when a thread calls exit().
// From the scene's main thread.
template <typename T>
T& keep(T value) {
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    auto held = std::make_shared<T>(std::move(value));
    kept->push_back(held);
    return *held;
}

[[noreturn]] void exitHere() {
    say("exiting");
    std::exit(ENDED);
}

// A scene that nothing ended: it fails with its own status.
[[noreturn]] void notEnded(const char* what) {
    say(std::string("the process did not end: ") + what);
    std::_Exit(3);
}

const std::chrono::milliseconds sceneBound = patient(std::chrono::milliseconds(30000));

// Whether a scene ended with `status` by itself, with no sanitizer's report in its output.
::testing::AssertionResult endedWith(const vorn_test::Ending& ending, int status) {
    if (!ending.exited || ending.status != status) {
        return ::testing::AssertionFailure() << "expected exit status " << status << ", got " << describe(ending);
    }
    if (vorn_test::sanitizerReport(ending.output)) {
        return ::testing::AssertionFailure() << "a sanitizer reported a fault:\n" << ending.output;
    }
    return ::testing::AssertionSuccess();
}

// Runs `scene` `times` times over, each time in a child of its own; every failure is named.
void expectEveryRunEndsWith(const std::string& scene, const std::vector<std::string>& settings, int times,
                            int status) {
    std::string failures;
    for (int run = 0; run < times; ++run) {
        const auto ending = runScene(scene, settings, sceneBound);
        if (const auto result = endedWith(ending, status); !result) {
            failures += "run " + std::to_string(run) + ": " + result.message() + "\n";
        }
    }
    if (!failures.empty()) {
        ADD_FAILURE() << failures;
    }
}

// How many times a racy scene runs in the suite; a fork, which only catches the parent's threads
// at a moment of their own, fewer times.
constexpr int RUNS = 20;
constexpr int FORK_RUNS = 5;

// ---------------------------------------------------------------------------------------------
// exit() from each thread of the runtime that runs application code, while two threads publish
// and one calls a service of the process.

TEST(DISABLED_Scene, ExitFromRuntimeThread) {
    auto& work = traffic();
    work.publishing(2);
    work.calling(1);
    ASSERT_TRUE(work.flowing());
    const std::string kind = setting("VORN_SCENE_KIND");
    dov::kiv::QemFactory factory;
    // Once the runtime's thread has begun to end the process, what this thread makes meanwhile
    // may be refused; it then waits here for the end.
    try {
        if (kind == "subscription") {
            auto& subscriber = keep(factory.getSubscriber<Sample>(work.topic, {}, {}));
            keep(subscriber->subscribeAsync(
                dov::kiv::ps::DataEventFilter<Sample>{},
                [](dov::kiv::ps::Subscriber<Sample>&, const dov::kiv::ps::DataEvent<Sample>&) { exitHere(); }));
        } else if (kind == "listener") {
            const std::string serverUri = "zpb.rr://127.0.0.1:" + std::to_string(zpb_commands::nextPort());
            auto& client = keep(
                factory.getClient<vornif::VornCmdsSync>(serverUri + "/VornCmds", zpb_commands::replyTime(2000), {}));
            keep(client->registerConnectionListener([](bool connected) {
                if (connected) {
                    exitHere();
                }
            }));
            auto& server = keep(factory.getServer(serverUri, {}));
            server->registerService("VornCmds", std::make_shared<EchoServant>(), "vornif", "vornif_VornCmds");
        } else if (kind == "servant") {
            const auto answer = [](const std::string&, const std::string&) -> std::string { exitHere(); };
            auto& ending =
                keep(std::make_shared<zpb_commands::Loopback<Case>>(std::make_shared<EchoServant>(answer), true));
            auto& client = keep(ending->client<vornif::VornCmdsAsync>(zpb_commands::replyTime(2000)));
            keep(client->Ping());
        } else if (kind == "continuation") {
            auto& client = keep(work.service->client<vornif::VornCmdsAsync>(zpb_commands::replyTime(2000)));
            keep(client->Ping().then([](boost::future<std::string>) { exitHere(); }));
        }
    } catch (const dov::kiv::KivException&) {
    }
    std::this_thread::sleep_for(patient(std::chrono::milliseconds(20000)));
    notEnded(kind.c_str());
}

class ExitFromRuntimeThread : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitFromRuntimeThread, EndsTheProcessWithItsStatus) {
    expectEveryRunEndsWith("ExitFromRuntimeThread", {std::string("VORN_SCENE_KIND=") + GetParam()}, RUNS, ENDED);
}

INSTANTIATE_TEST_SUITE_P(Threads, ExitFromRuntimeThread,
                         ::testing::Values("subscription", "listener", "servant", "continuation"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// exit() from main, or the end of main, while six threads publish, one calls a service of the
// process, one reads the most recent values and one waits in readDataEvents; with tracing off
// (the default provider) and on (an SDK provider installed), so that the calls open spans.

TEST(DISABLED_Scene, EndWithWorkInFlight) {
    if (setting("VORN_SCENE_TRACED") == "yes") {
        keep(std::make_shared<dov::kiv::testing::InMemoryTracing>());
    }
    auto& work = traffic();
    work.publishing(6);
    work.calling(1);
    dov::kiv::QemFactory factory;
    std::shared_ptr<dov::kiv::ps::MrvSubscriber<Sample>> latest = factory.getMrvSubscriber<Sample>(work.topic, {}, {});
    std::thread([latest] {
        for (;;) {
            try {
                latest->readMostRecent(100ms);
            } catch (const std::exception&) {
            }
        }
    }).detach();
    std::shared_ptr<dov::kiv::ps::Subscriber<Sample>> subscriber = factory.getSubscriber<Sample>(work.topic, {}, {});
    std::thread([subscriber] {
        std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<Sample>>> events;
        for (;;) {
            try {
                events.clear();
                subscriber->readDataEvents(dov::kiv::ps::DataEventFilter<Sample>{}, events, 0, 100ms);
            } catch (const std::exception&) {
            }
        }
    }).detach();
    ASSERT_TRUE(work.flowing());
    say("ending");
    if (setting("VORN_SCENE_KIND") == "exit") {
        std::exit(ENDED);
    }
}

struct EndKind {
    const char* kind;
    bool traced;
    int status;
};

class EndWithWorkInFlight : public ::testing::TestWithParam<EndKind> {};

TEST_P(EndWithWorkInFlight, EndsTheProcessWithItsStatus) {
    expectEveryRunEndsWith("EndWithWorkInFlight",
                           {std::string("VORN_SCENE_KIND=") + GetParam().kind,
                            std::string("VORN_SCENE_TRACED=") + (GetParam().traced ? "yes" : "no")},
                           RUNS, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Ends, EndWithWorkInFlight,
                         ::testing::Values(EndKind{"exit", false, ENDED}, EndKind{"main", false, 0},
                                           EndKind{"exit", true, ENDED}, EndKind{"main", true, 0}),
                         [](const ::testing::TestParamInfo<EndKind>& info) {
                             return std::string(info.param.kind == std::string("exit") ? "Exit" : "EndOfMain") +
                                    (info.param.traced ? "Traced" : "");
                         });

// ---------------------------------------------------------------------------------------------
// What is made once the end has begun is refused, saying why, and writes no record: a static of
// the scene, made before the first middleware instance and so let go of after the runtime's
// part of the end, tries each kind through the runtime the scene used, and lets go of the
// server it kept.

struct LateMaker {
    std::string topic = topicUri("late");
    std::string serverUri = "zpb.rr://127.0.0.1:" + std::to_string(zpb_commands::nextPort());
    std::shared_ptr<dov::kiv::Kiv> runtime;
    std::shared_ptr<dov::kiv::rr::Server> server;

    ~LateMaker() {
        const auto attempt = [](const char* kind, const auto& make) {
            try {
                make();
                say(std::string(kind) + ": made");
            } catch (const dov::kiv::KivException& e) {
                say(std::string(kind) + ": " + e.what());
            }
        };
        const std::string library = dov::kiv::KivTypeTraits<Sample, true>::libraryName;
        const std::string name = dov::kiv::KivTypeTraits<Sample, true>::name;
        attempt("instance", [&] { dov::kiv::QemFactory().getKiv(topic); });
        attempt("publisher", [&] { runtime->createPublisher(library, name, topic, {}, {}); });
        attempt("subscriber", [&] { runtime->createSubscriber(library, name, topic, {}, {}); });
        attempt("mrv subscriber", [&] { runtime->createMrvSubscriber(library, name, topic, {}, {}); });
        attempt("client",
                [&] { runtime->createClient("vornif", "vornif_VornCmdsSync", serverUri + "/VornCmds", {}, {}); });
        attempt("server", [&] { runtime->createServer(serverUri, {}); });
        attempt("registration", [&] {
            server->registerService("VornCmds", std::make_shared<EchoServant>(), "vornif", "vornif_VornCmds");
        });
    }
};

TEST(DISABLED_Scene, MakingOnceTheEndBegan) {
    static LateMaker late;
    late.runtime = dov::kiv::QemFactory().getKiv(late.serverUri);
    late.server = late.runtime->createServer(late.serverUri, {});
    late.server->registerService("VornCmds", std::make_shared<EchoServant>(), "vornif", "vornif_VornCmds");
    std::exit(ENDED);
}

TEST(MakingOnceTheEndBegan, IsRefusedSayingWhy) {
    const auto ending = runScene("MakingOnceTheEndBegan", {}, sceneBound);
    ASSERT_TRUE(endedWith(ending, ENDED));
    for (const char* refusal :
         {"instance: The process is ending: no middleware instance. Uri: zpb.ps://",
          "publisher: The process is ending: no publisher. Uri: zpb.ps://",
          "subscriber: The process is ending: no subscriber. Uri: zpb.ps://",
          "mrv subscriber: The process is ending: no most-recent-value subscriber. Uri: zpb.ps://",
          "client: The process is ending: no client. Uri: zpb.rr://",
          "server: The process is ending: no server. Uri: zpb.rr://",
          "registration: The process is ending: no service registration. Service: VornCmds on tcp://"}) {
        EXPECT_NE(ending.output.find(refusal), std::string::npos) << refusal << " in\n" << ending.output;
    }
    EXPECT_EQ(ending.output.find("qem.kiv"), std::string::npos) << ending.output;
}

// ---------------------------------------------------------------------------------------------
// An entity made on one thread, over and over, while another thread ends the process after a
// while that differs from run to run: the making succeeds or fails as on a closed runtime; it
// never crashes the process nor keeps it from ending.

TEST(DISABLED_Scene, EntityMadeWhileExiting) {
    const std::string kind = setting("VORN_SCENE_KIND");
    dov::kiv::QemFactory factory;
    auto& work = traffic();
    work.publishing(1);
    work.calling(1);
    ASSERT_TRUE(work.flowing());
    const int firstPort = zpb_commands::nextPort();
    for (int n = 0; n < 7; ++n) {
        zpb_commands::nextPort();
    }
    std::atomic<long> made{0};
    std::thread([&] {
        for (int n = 0;; ++n) {
            const std::string authority = "127.0.0.1:" + std::to_string(firstPort + n % 8);
            try {
                if (kind == "registerService") {
                    auto server = factory.getServer("zpb.rr://" + authority, {});
                    server->registerService("VornCmds", std::make_shared<EchoServant>(), "vornif", "vornif_VornCmds");
                } else if (kind == "getClient") {
                    auto client = factory.getClient<vornif::VornCmdsSync>("zpb.rr://" + authority + "/VornCmds",
                                                                          zpb_commands::replyTime(2000), {});
                } else if (kind == "getPublisher") {
                    auto publisher = factory.getPublisher<Sample>("zpb.ps://" + authority + "/end/made", {}, {});
                } else if (kind == "getSubscriber") {
                    auto subscriber = factory.getSubscriber<Sample>("zpb.ps://" + authority + "/end/made", {}, {});
                }
            } catch (const dov::kiv::KivException&) {
            }
            ++made;
        }
    }).detach();
    std::mt19937 random(std::random_device{}());
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
    ASSERT_TRUE(vorn_test::eventually([&] { return made.load() > 0; }));
    std::this_thread::sleep_for(delay);
    say("exiting");
    std::exit(ENDED);
}

class EntityMadeWhileExiting : public ::testing::TestWithParam<const char*> {};

TEST_P(EntityMadeWhileExiting, EndsTheProcessWithItsStatus) {
    expectEveryRunEndsWith("EntityMadeWhileExiting", {std::string("VORN_SCENE_KIND=") + GetParam()}, RUNS, ENDED);
}

INSTANTIATE_TEST_SUITE_P(Entities, EntityMadeWhileExiting,
                         ::testing::Values("registerService", "getClient", "getPublisher", "getSubscriber"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// A child forked from a function that holds, in its locals, what the parent made (each kind,
// busy on other threads of the parent), and that returns from it, letting go of all of it, or
// closes it first. Nothing of that may wait for the parent's threads or their locks: the child
// ends with its own status.

constexpr int CHILD_ENDED = 3;

// Runs `work` on a thread of the parent until stopped.
class Busy {
public:
    template <typename Work>
    explicit Busy(Work work)
        : thread([this, work] {
              while (!stopped) {
                  try {
                      work();
                  } catch (const std::exception&) {
                  }
              }
          }) {}
    ~Busy() {
        stopped = true;
        thread.join();
    }

private:
    std::atomic<bool> stopped{false};
    std::thread thread;
};

// What the parent reports of its child: 0 when it ended with CHILD_ENDED in time.
int awaitChild(pid_t child) {
    int status = 0;
    pid_t ended = 0;
    const auto giveUp = std::chrono::steady_clock::now() + patient(std::chrono::milliseconds(10000));
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        say("the forked child hung");
        return 5;
    }
    say(WIFEXITED(status) ? "the forked child exited with " + std::to_string(WEXITSTATUS(status))
                          : "the forked child ended by signal " + std::to_string(WTERMSIG(status)));
    return WIFEXITED(status) && WEXITSTATUS(status) == CHILD_ENDED ? 0 : 6;
}

// The kind a scene's function holds in a local, busy on other threads of the parent; what it
// needs besides (a service for a client, a client for a server, a publisher for a subscriber)
// is kept for good, so that the child lets go of the one kind alone.
struct Held {
    std::shared_ptr<dov::kiv::Kiv> runtime;
    std::shared_ptr<dov::kiv::rr::Server> server;
    std::unique_ptr<vornif::VornCmdsSync> syncClient;
    dov::kiv::rr::ListenerRegistration listening;
    std::unique_ptr<vornif::VornCmdsAsync> asyncClient;
    std::unique_ptr<dov::kiv::ps::Publisher<Sample>> publisher;
    std::unique_ptr<dov::kiv::ps::Subscriber<Sample>> subscriber;
    std::unique_ptr<dov::kiv::ps::Subscription> subscription;
    std::unique_ptr<dov::kiv::ps::MrvSubscriber<Sample>> latest;

    void close() {
        for (auto* client : std::initializer_list<dov::kiv::rr::ClientRrEntity*>{syncClient.get(), asyncClient.get()}) {
            if (client != nullptr) {
                client->close();
            }
        }
        if (subscription) {
            subscription->close();
        }
        if (subscriber) {
            subscriber->close();
        }
        if (latest) {
            latest->close();
        }
        if (publisher) {
            publisher->close();
        }
    }
};

// Forks while holding what `kind` names; the child lets go of it by returning CHILD_ENDED
// (closing it first when `closing`), the parent returns what awaitChild says.
int holdAndFork(const std::string& kind, bool closing) {
    dov::kiv::QemFactory factory;
    const std::string serverUri = "zpb.rr://127.0.0.1:" + std::to_string(zpb_commands::nextPort());
    const std::string clientUri = serverUri + "/VornCmds";
    const std::string topic = topicUri("fork");
    // Declared in the order that lets the parent's threads and callbacks stop before what they use goes.
    std::atomic<long> done{0};
    Held held;
    std::vector<std::unique_ptr<Busy>> busy;
    const auto serve = [&] {
        auto server = factory.getServer(serverUri, {});
        server->registerService("VornCmds", std::make_shared<EchoServant>(), "vornif", "vornif_VornCmds");
        return server;
    };
    const auto calling = [&](vornif::VornCmdsSync* client) {
        busy.push_back(std::make_unique<Busy>([client, &done] {
            client->Ping();
            ++done;
        }));
    };
    const auto publishing = [&](dov::kiv::ps::Publisher<Sample>* publisher) {
        busy.push_back(std::make_unique<Busy>([publisher, sample = sampleOf(*publisher), &done] {
            publisher->publish(*sample, 100ms);
            ++done;
        }));
    };
    if (kind == "runtime") {
        held.runtime = factory.getKiv(topic);
    } else if (kind == "syncClient") {
        keep(serve());
        held.syncClient = factory.getClient<vornif::VornCmdsSync>(clientUri, zpb_commands::replyTime(2000), {});
        held.listening = held.syncClient->registerConnectionListener([](bool) {});
        calling(held.syncClient.get());
    } else if (kind == "asyncClient") {
        keep(serve());
        held.asyncClient = factory.getClient<vornif::VornCmdsAsync>(clientUri, zpb_commands::replyTime(2000), {});
        busy.push_back(std::make_unique<Busy>([client = held.asyncClient.get(), &done] {
            client->Ping().then([&done](boost::future<std::string>) { ++done; }).get();
        }));
    } else if (kind == "server") {
        held.server = serve();
        calling(keep(factory.getClient<vornif::VornCmdsSync>(clientUri, zpb_commands::replyTime(2000), {})).get());
    } else if (kind == "publisher") {
        keep(factory.getSubscriber<Sample>(topic, {}, {}));
        held.publisher = factory.getPublisher<Sample>(topic, {}, {});
        publishing(held.publisher.get());
    } else if (kind == "subscriber") {
        publishing(keep(factory.getPublisher<Sample>(topic, {}, {})).get());
        held.subscriber = factory.getSubscriber<Sample>(topic, {}, {});
        held.subscription = held.subscriber->subscribeAsync(
            dov::kiv::ps::DataEventFilter<Sample>{},
            [&done](dov::kiv::ps::Subscriber<Sample>&, const dov::kiv::ps::DataEvent<Sample>&) { ++done; });
    } else if (kind == "mrvSubscriber") {
        publishing(keep(factory.getPublisher<Sample>(topic, {}, {})).get());
        held.latest = factory.getMrvSubscriber<Sample>(topic, {}, {});
        busy.push_back(std::make_unique<Busy>([reading = held.latest.get()] { reading->readMostRecent(10ms); }));
    }
    const long before = done.load();
    if (!busy.empty() && !vorn_test::eventually([&] { return done.load() > before + 20; })) {
        say("the parent's entities were not at work");
        return 4;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The scene's own threads stayed in the parent: not the child's to stop.
        for (auto& thread : busy) {
            static_cast<void>(thread.release());
        }
        if (closing) {
            held.close();
        }
        return CHILD_ENDED;
    }
    return awaitChild(child);
}

TEST(DISABLED_Scene, ForkedChildLetsGo) {
    std::exit(holdAndFork(setting("VORN_SCENE_KIND"), setting("VORN_SCENE_CLOSING") == "yes"));
}

struct LetGo {
    const char* kind;
    bool closing;
};

class ForkedChildLetsGo : public ::testing::TestWithParam<LetGo> {};

// The parent ends with 0 when its child ended with CHILD_ENDED in time. Where the fork catches
// the parent's threads differs from run to run.
TEST_P(ForkedChildLetsGo, EndsWithItsOwnStatus) {
    expectEveryRunEndsWith("ForkedChildLetsGo",
                           {std::string("VORN_SCENE_KIND=") + GetParam().kind,
                            std::string("VORN_SCENE_CLOSING=") + (GetParam().closing ? "yes" : "no")},
                           FORK_RUNS, 0);
}

INSTANTIATE_TEST_SUITE_P(Holdings, ForkedChildLetsGo,
                         ::testing::Values(LetGo{"runtime", false}, LetGo{"syncClient", false},
                                           LetGo{"syncClient", true}, LetGo{"asyncClient", false},
                                           LetGo{"asyncClient", true}, LetGo{"server", false},
                                           LetGo{"publisher", false}, LetGo{"publisher", true},
                                           LetGo{"subscriber", false}, LetGo{"subscriber", true},
                                           LetGo{"mrvSubscriber", false}, LetGo{"mrvSubscriber", true}),
                         [](const ::testing::TestParamInfo<LetGo>& info) {
                             return std::string(info.param.kind) + (info.param.closing ? "Closed" : "LetGo");
                         });

} // namespace

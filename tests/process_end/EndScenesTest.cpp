// The end of the process, one table of scenes for every entity kind of both bindings: the first
// use of the kind racing exit(), each of its operations in flight at exit() and at the end of
// main, a worker joined by a destructor run at the end (a global's, a static's made after the
// first use, a static's made after the last binding loaded), a forked child (its own exit
// handlers and streams, entities of its own, the parent's left alone) and exit() from the
// kind's callback. Each scene runs in a child process (this program again, with a filter that
// names the scene), whose exit status and output are checked within a bound: one that hangs is
// killed and the test fails. The racy scenes run several times over.

#include "EndScenes.hpp"

#include <Patience.hpp>
#include <Scenes.hpp>

#include <dov/kiv/testing/TestDomain.hpp>

#include <dov/kiv/testing/InMemoryTracing.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test::end {

// The tracing of the traced scenes, never destroyed: its end would install the default provider
// again while the process ends.
dov::kiv::testing::InMemoryTracing* tracingForGood = nullptr;

namespace {

using namespace std::chrono_literals;

// The status of the child a scene forks.
constexpr int CHILD_ENDED = 3;

// The bound of one run of a scene: a run that hangs is ended in time for the rest of its case
// to run within the test's own bound (300 s), also in a sanitizer build.
const std::chrono::milliseconds sceneBound =
    std::min(patient(std::chrono::milliseconds(30000)), std::chrono::milliseconds(120000));

Binding sceneBinding() {
    return bindingNamed(setting("VORN_END_BINDING"));
}

Kind sceneKind() {
    return kindNamed(setting("VORN_END_KIND"));
}

std::string sceneVariant() {
    return setting("VORN_END_VARIANT");
}

// The binding started as by an application's first use: its middleware instance, no entity.
void startTheBinding() {
    if (sceneBinding() == Binding::dds) {
        dov::kiv::testing::useLoopbackTransport();
    }
    dov::kiv::QemFactory().getKiv(topicUri(sceneBinding(), "start"));
}

// A subject that the scene's threads use until the process is gone.
Subject& keptForGood(std::unique_ptr<Subject> subject) {
    return *subject.release();
}

// Runs the subject's operation on a thread of its own until the process is gone, counting those
// that succeeded; once the end refuses them, the thread goes on trying.
void operating(Subject& subject, std::atomic<long>& done) {
    WorkInFlight::started();
    std::thread([&subject, &done] {
        for (;;) {
            WorkInFlight::between();
            try {
                subject.operate();
                ++done;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }).detach();
}

// Forks. In a sanitizer build the work in flight waits meanwhile, and the runtime's threads are
// let fall idle first: the sanitizers' allocators of this toolchain keep taken in the child a
// lock that another thread of the parent held at the fork, and the child's first allocation from
// it would wait for good.
pid_t forkingQuietly() {
    if (std::string(VORN_TEST_SANITIZER).empty()) {
        return fork();
    }
    WorkInFlight::hold();
    std::this_thread::sleep_for(100ms);
    const pid_t child = fork();
    WorkInFlight::release();
    return child;
}

std::atomic<long>& operations() {
    static auto* counted = new std::atomic<long>(0);
    return *counted;
}

// ---------------------------------------------------------------------------------------------
// The first use of the kind racing exit(): four threads each make the kind, with what it needs,
// and use it, while the main thread ends the process after a while that differs from run to run.

TEST(DISABLED_Scene, FirstUseRacingExit) {
    startTheBinding();
    for (int n = 0; n < 4; ++n) {
        std::thread([] {
            try {
                Subject& subject = keptForGood(makeSubject(sceneBinding(), sceneKind()));
                for (;;) {
                    try {
                        subject.operate();
                    } catch (const std::exception&) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
            } catch (const std::exception&) {
                // Refused once the end had begun.
            }
        }).detach();
    }
    std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    say("exiting");
    std::exit(ENDED);
}

// ---------------------------------------------------------------------------------------------
// Each operation of the kind in flight, on three subjects each at work on a thread of its own,
// when the main thread calls exit() or main ends; with tracing on for the variants that say so.

TEST(DISABLED_Scene, InFlight) {
    const std::string variant = sceneVariant();
    if (variant.find("Traced") != std::string::npos) {
        tracingForGood = new dov::kiv::testing::InMemoryTracing;
    }
    startTheBinding();
    for (int n = 0; n < 3; ++n) {
        operating(keptForGood(makeSubject(sceneBinding(), sceneKind())), operations());
    }
    ASSERT_TRUE(eventually([] { return operations().load() > 30; }));
    say("ending");
    if (variant.rfind("exit", 0) == 0) {
        std::exit(ENDED);
    }
}

// ---------------------------------------------------------------------------------------------
// A worker: a thread that waits in the kind's wait that only a close ends, and an owner whose
// destructor closes the kind and joins the thread. Its holder is a global, or a static made
// after the binding's first use but before the libraries of its types loaded, or a static made
// after the last of them loaded: the first two are destroyed after the end has begun, the last
// before it.

class Worker {
public:
    explicit Worker(std::unique_ptr<Subject> made)
        : subject(std::move(made)), thread([this] {
              while (!stopped) {
                  try {
                      subject->awaitClose();
                  } catch (const std::exception&) {
                  }
              }
          }) {}

    ~Worker() {
        stopped = true;
        subject->close();
        thread.join();
        say("the worker joined");
    }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

private:
    std::unique_ptr<Subject> subject;
    std::atomic<bool> stopped{false};
    std::thread thread;
};

struct WorkerHolder {
    std::unique_ptr<Worker> worker;
};

WorkerHolder globalWorker;

TEST(DISABLED_Scene, WorkerJoinedAtExit) {
    const std::string when = sceneVariant();
    WorkerHolder* holder = &globalWorker;
    startTheBinding();
    if (when == "StaticAfterFirstUse") {
        static WorkerHolder afterFirstUse;
        holder = &afterFirstUse;
    }
    auto subject = makeSubject(sceneBinding(), sceneKind());
    if (when == "StaticAfterLastLoad") {
        static WorkerHolder afterLastLoad;
        holder = &afterLastLoad;
    }
    holder->worker = std::make_unique<Worker>(std::move(subject));
    // The worker's thread is in its wait by then.
    std::this_thread::sleep_for(200ms);
    say("exiting");
    std::exit(ENDED);
}

// ---------------------------------------------------------------------------------------------
// A child forked while the kind is at work on a thread of the parent. The child's own exit runs
// its exit handlers and destructors and flushes its streams; entities it makes of its own work
// at once (zpb), or are refused at once with the binding's text (DDS, once the parent made a
// participant); it closes or lets go of what it inherited, leaving the parent's as it is.

// Written by the child only, as it ends.
std::atomic<bool> inTheChild{false};

struct ChildsGlobal {
    ~ChildsGlobal() {
        if (inTheChild) {
            std::ofstream("/dev/stdout") << "the child's global destructor ran" << std::endl;
        }
    }
} childsGlobal;

void childsExitHandler() {
    std::printf("the child's exit handler ran\n");
}

int childOfTheFork(std::unique_ptr<Subject> inherited) {
    inTheChild = true;
    std::atexit(childsExitHandler);
    std::cout << "the child's stream line\n";
    const std::string kind = kindName(sceneKind());
    const auto began = std::chrono::steady_clock::now();
    try {
        auto own = makeSubject(sceneBinding(), sceneKind());
        std::printf("the child's own %s %s\n", kind.c_str(), own->works() ? "works" : "does not work");
    } catch (const dov::kiv::KivException& e) {
        const bool atOnce = std::chrono::steady_clock::now() - began < patient(std::chrono::milliseconds(1000));
        std::printf("the child was refused%s: %s\n", atOnce ? " at once" : " late", e.what());
    }
    if (sceneVariant() == "Closes") {
        inherited->close();
    }
    inherited.reset();
    return CHILD_ENDED;
}

TEST(DISABLED_Scene, ForkedChild) {
    startTheBinding();
    auto subject = makeSubject(sceneBinding(), sceneKind());
    Subject& parents = *subject;
    operating(parents, operations());
    ASSERT_TRUE(eventually([] { return operations().load() > 20; }));
    const pid_t child = forkingQuietly();
    if (child == 0) {
        std::exit(childOfTheFork(std::move(subject)));
    }
    int status = 0;
    pid_t ended = 0;
    // Within the scene's own bound, so that a child that hangs is told apart from a parent that does.
    const auto giveUp = std::chrono::steady_clock::now() + sceneBound / 2;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(5ms);
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        say("the forked child hung");
        std::_Exit(5);
    }
    say(WIFEXITED(status) ? "the forked child exited with " + std::to_string(WEXITSTATUS(status))
                          : "the forked child ended by signal " + std::to_string(WTERMSIG(status)));
    say(std::string("the parent's ") + kindName(sceneKind()) + (parents.works() ? " still works" : " stopped"));
    std::_Exit(0);
}

// ---------------------------------------------------------------------------------------------
// exit() from the kind's callback, on the middleware's thread that runs it, while the kind is
// at work on other threads.

TEST(DISABLED_Scene, ExitFromCallback) {
    startTheBinding();
    Subject& subject = keptForGood(makeSubject(sceneBinding(), sceneKind()));
    for (int n = 0; n < 2; ++n) {
        operating(subject, operations());
    }
    ASSERT_TRUE(eventually([] { return operations().load() > 10; }));
    ASSERT_TRUE(subject.callBack([] {
        say("exiting from the callback");
        std::exit(ENDED);
    }));
    std::this_thread::sleep_for(sceneBound / 2);
    say("no callback ended the process");
    std::_Exit(3);
}

// ---------------------------------------------------------------------------------------------

struct Case {
    Binding binding;
    Kind kind;
    const char* scene;
    const char* variant;
    int runs;
    int status;
};

bool commands(Kind kind) {
    return kind == Kind::syncClient || kind == Kind::asyncClient || kind == Kind::server;
}

bool hasCallbacks(Kind kind) {
    return commands(kind) || kind == Kind::syncSubscription || kind == Kind::asyncSubscription ||
           kind == Kind::notifierSubscription;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Binding binding : {Binding::zpb, Binding::dds}) {
        for (const Kind kind : {Kind::publisher, Kind::instancePublisher, Kind::subscriber, Kind::mrvSubscriber,
                                Kind::syncSubscription, Kind::asyncSubscription, Kind::notifierSubscription,
                                Kind::syncClient, Kind::asyncClient, Kind::server}) {
            if (binding == Binding::dds && commands(kind)) {
                // The DDS binding carries no commands.
                continue;
            }
            all.push_back({binding, kind, "FirstUseRacingExit", "", 10, ENDED});
            all.push_back({binding, kind, "InFlight", "exit", 3, ENDED});
            all.push_back({binding, kind, "InFlight", "main", 3, 0});
            if (commands(kind)) {
                all.push_back({binding, kind, "InFlight", "exitTraced", 3, ENDED});
                all.push_back({binding, kind, "InFlight", "mainTraced", 3, 0});
            }
            for (const char* holder : {"Global", "StaticAfterFirstUse", "StaticAfterLastLoad"}) {
                all.push_back({binding, kind, "WorkerJoinedAtExit", holder, 1, ENDED});
            }
            for (const char* leaving : {"Closes", "LetsGo"}) {
                all.push_back({binding, kind, "ForkedChild", leaving, 2, 0});
            }
            if (hasCallbacks(kind)) {
                all.push_back({binding, kind, "ExitFromCallback", "", 3, ENDED});
            }
        }
    }
    return all;
}

// What a scene's output must say besides its status.
std::vector<std::string> expectedLines(const Case& c) {
    const std::string kind = kindName(c.kind);
    if (c.scene == std::string("WorkerJoinedAtExit")) {
        return {"the worker joined"};
    }
    if (c.scene == std::string("ExitFromCallback")) {
        return {"exiting from the callback"};
    }
    if (c.scene == std::string("ForkedChild")) {
        return {"the child's exit handler ran",
                "the child's global destructor ran",
                "the child's stream line",
                c.binding == Binding::zpb
                    ? "the child's own " + kind + " works"
                    : "the child was refused at once: The DDS binding is not available in a forked child. Uri: dds.ps://",
                "the forked child exited with " + std::to_string(CHILD_ENDED),
                "the parent's " + kind + " still works"};
    }
    return {};
}

class EndOfTheProcess : public ::testing::TestWithParam<Case> {};

TEST_P(EndOfTheProcess, EndsWithItsStatusAndNothingLost) {
    const Case& c = GetParam();
    const std::vector<std::string> settings{std::string("VORN_END_BINDING=") + bindingName(c.binding),
                                            std::string("VORN_END_KIND=") + kindName(c.kind),
                                            std::string("VORN_END_VARIANT=") + c.variant};
    std::string failures;
    for (int run = 0; run < c.runs; ++run) {
        const auto ending = runScene(c.scene, settings, sceneBound);
        std::string missing;
        for (const auto& line : expectedLines(c)) {
            if (ending.output.find(line) == std::string::npos) {
                missing += "\n  missing: " + line;
            }
        }
        if (!ending.exited || ending.status != c.status || sanitizerReport(ending.output) || !missing.empty()) {
            failures += "run " + std::to_string(run) + ": expected exit status " + std::to_string(c.status) + ", " +
                        describe(ending) + missing + "\n";
            // One failed run tells the fault; the runs after it would only outlast the test's bound.
            break;
        }
    }
    EXPECT_TRUE(failures.empty()) << failures;
}

INSTANTIATE_TEST_SUITE_P(Scenes, EndOfTheProcess, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(bindingName(info.param.binding)) + kindName(info.param.kind) + "_" +
                                    info.param.scene + info.param.variant;
                         });

} // namespace
} // namespace vorn_test::end

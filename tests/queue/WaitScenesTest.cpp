// Every wait of a subscriber (readDataEvents, poll, readMostRecent) through the same scenes: a
// close ends it at once, bounded or not, a read or poll with what it has taken or delivered, a
// most-recent read failing as on a closed subscriber; left alone it lasts its whole time-out,
// spurious wake-ups or not; the end of the process, closing the subscriber from the ending
// thread, cuts it short and the process ends within its bound.

#include "EngineFixture.hpp"

#include <kiv/ps/queue/MapMrvSubscriber.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <Patience.hpp>
#include <Scenes.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

namespace queue_test {
namespace {

using Clock = std::chrono::steady_clock;
using Probe = EngineProbe<Reading, ReadingImpl>;

// A wait set up in a subscriber: `wait` runs it and tells what it returned or threw,
// `waiting` becomes ready once it waits (or is about to), `close` closes the subscriber and
// `wake` wakes its waits without closing it.
struct Waiting {
    std::function<std::string()> wait;
    std::shared_future<void> waiting;
    std::function<void()> close;
    std::function<void()> wake;
};

// Each wait first takes or delivers the one sample queued before it, then waits for more.
Waiting readDataEvents(milliseconds timeout) {
    auto engine = std::make_shared<Probe>(QosList{});
    auto started = std::make_shared<std::promise<void>>();
    engine->core().beforeWait = [started] { started->set_value(); };
    deliver(*engine, 1);
    return {[engine, timeout] {
                std::vector<std::shared_ptr<DataEvent<Reading>>> events;
                return std::to_string(engine->readDataEvents(DataEventFilter<Reading>(), events, 5, timeout));
            },
            started->get_future().share(), [engine] { engine->close(); },
            [engine] { engine->core().closing.wakeAll(); }};
}

Waiting poll(milliseconds timeout) {
    auto engine = std::make_shared<Probe>(QosList{});
    auto started = std::make_shared<std::promise<void>>();
    engine->core().beforeWait = [started] { started->set_value(); };
    auto subscription = std::shared_ptr<dov::kiv::ps::Subscription>(
        engine->subscribe(DataEventFilter<Reading>(), [](Subscriber<Reading>&, const DataEvent<Reading>&) {}));
    deliver(*engine, 1);
    return {[engine, subscription, timeout] { return std::to_string(engine->poll(5, timeout)); },
            started->get_future().share(), [engine] { engine->close(); },
            [engine] { engine->core().closing.wakeAll(); }};
}

class StoringReadingMrv : public dov::kiv::ps::queue::MapMrvSubscriber<Reading, ReadingImpl> {
public:
    using MapMrvSubscriber::values;
    using MapMrvSubscriber::storeValue;
};

// No seam tells when the read sleeps: a close that comes first is refused alike.
Waiting readMostRecent(milliseconds timeout) {
    auto mrv = std::make_shared<StoringReadingMrv>();
    mrv->storeValue(std::make_shared<ReadingImpl>(1));
    std::promise<void> started;
    started.set_value();
    return {[mrv, timeout] {
                try {
                    return std::to_string(mrv->readMostRecent(timeout).size());
                } catch (const dov::kiv::IllegalStateException& e) {
                    return std::string("closed: ") + e.what();
                }
            },
            started.get_future().share(),
            [mrv] {
                std::this_thread::sleep_for(milliseconds(100));
                mrv->close();
            },
            [mrv] { mrv->values.wakeAll(); }};
}

// A kind of wait, and what it answers once closed and once its time is out.
struct WaitKind {
    const char* name;
    Waiting (*make)(milliseconds);
    std::string closed;
    std::string timedOut;
};

const WaitKind readDataEventsKind{"ReadDataEvents", &readDataEvents, "1", "1"};
const WaitKind pollKind{"Poll", &poll, "1", "1"};
const WaitKind readMostRecentKind{"ReadMostRecent", &readMostRecent, "closed: ZpbMrvSubscriber already closed", "1"};
const WaitKind* const waitKinds[] = {&readDataEventsKind, &pollKind, &readMostRecentKind};

struct WaitCase {
    const char* name;
    Waiting (*make)(milliseconds);
    milliseconds timeout;
    std::string outcome;
};

void PrintTo(const WaitCase& value, std::ostream* os) { *os << value.name; }

class CloseEndsWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(CloseEndsWaits, AtOnceWithTheClosedSubscribersResult) {
    Waiting waiting = GetParam().make(GetParam().timeout);
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::thread waiter([wait = waiting.wait, outcome] { outcome->set_value(wait()); });
    ASSERT_EQ(waiting.waiting.wait_for(vorn_test::patient(std::chrono::seconds(5))), std::future_status::ready);
    waiting.close();
    const auto closed = Clock::now();
    auto result = outcome->get_future();
    if (result.wait_for(vorn_test::patient(std::chrono::seconds(2))) != std::future_status::ready) {
        // Left to its time-out, or for ever; the waiter holds what it uses.
        waiter.detach();
        FAIL() << "the wait went on after the close";
    }
    waiter.join();
    EXPECT_EQ(result.get(), GetParam().outcome);
    EXPECT_LT(Clock::now() - closed, vorn_test::patient(milliseconds(1000)));
}

constexpr milliseconds tenSeconds{10000};
constexpr milliseconds forever = milliseconds::max();
// Within what the clock can count, beyond what any wait lasts.
constexpr milliseconds century{3153600000000};

INSTANTIATE_TEST_SUITE_P(
    WaitKinds, CloseEndsWaits,
    ::testing::Values(WaitCase{"ReadDataEvents", &readDataEvents, tenSeconds, "1"},
                      WaitCase{"ReadDataEventsWithoutEnd", &readDataEvents, forever, "1"},
                      WaitCase{"Poll", &poll, tenSeconds, "1"},
                      WaitCase{"PollWithoutEnd", &poll, forever, "1"},
                      WaitCase{"ReadMostRecent", &readMostRecent, tenSeconds, "closed: ZpbMrvSubscriber already closed"},
                      WaitCase{"ReadMostRecentWithoutEnd", &readMostRecent, forever,
                               "closed: ZpbMrvSubscriber already closed"},
                      WaitCase{"ReadDataEventsForACentury", &readDataEvents, century, "1"},
                      WaitCase{"PollForACentury", &poll, century, "1"},
                      WaitCase{"ReadMostRecentForACentury", &readMostRecent, century,
                               "closed: ZpbMrvSubscriber already closed"}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The scenes besides the application's close, for every kind of wait.
enum class Scene { timeOut, spuriousWakeUps, endOfTheProcess };

const char* sceneName(Scene scene) {
    switch (scene) {
    case Scene::timeOut:
        return "TimeOut";
    case Scene::spuriousWakeUps:
        return "SpuriousWakeUps";
    case Scene::endOfTheProcess:
        return "EndOfTheProcess";
    }
    return "";
}

using SceneCase = std::tuple<const WaitKind*, Scene>;

class WaitScenes : public ::testing::TestWithParam<SceneCase> {};

constexpr milliseconds sceneTimeout{400};

// The wait, left alone or woken again and again without a close, lasts its whole time-out and
// answers what it has.
void lastsItsTimeout(const WaitKind& kind, bool woken) {
    Waiting waiting = kind.make(sceneTimeout);
    const auto start = Clock::now();
    auto result = std::async(std::launch::async, waiting.wait);
    while (result.wait_for(milliseconds(5)) != std::future_status::ready) {
        if (woken) {
            waiting.wake();
        }
    }
    EXPECT_GE(Clock::now() - start, sceneTimeout);
    EXPECT_EQ(result.get(), kind.timedOut);
}

// The status of a scene process that ended as it meant to.
constexpr int ENDED = 7;

TEST_P(WaitScenes, EndsAsTheSceneSays) {
    const WaitKind& kind = *std::get<0>(GetParam());
    switch (std::get<1>(GetParam())) {
    case Scene::timeOut:
        lastsItsTimeout(kind, false);
        break;
    case Scene::spuriousWakeUps:
        lastsItsTimeout(kind, true);
        break;
    case Scene::endOfTheProcess: {
        const auto ending = vorn_test::runScene("EndDuringTheWait", {std::string("VORN_WAIT_KIND=") + kind.name},
                                                vorn_test::patient(milliseconds(20000)));
        EXPECT_TRUE(ending.exited && ending.status == ENDED) << vorn_test::describe(ending);
        EXPECT_NE(ending.output.find("wait ended: " + kind.closed + "\n"), std::string::npos)
            << vorn_test::describe(ending);
        EXPECT_FALSE(vorn_test::sanitizerReport(ending.output)) << ending.output;
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWait, WaitScenes,
                         ::testing::Combine(::testing::ValuesIn(waitKinds),
                                            ::testing::Values(Scene::timeOut, Scene::spuriousWakeUps,
                                                              Scene::endOfTheProcess)),
                         [](const ::testing::TestParamInfo<SceneCase>& info) {
                             return std::string(std::get<0>(info.param)->name) + sceneName(std::get<1>(info.param));
                         });

// The binding's part of the end, as the zpb binding's release at the end does: closes the
// subscriber, which ends its waits, and gives the waiter until the end's deadline to finish.
class ClosingAtTheEnd final : public dov::kiv::util::ProcessEnd::Part {
public:
    ClosingAtTheEnd(std::function<void()> close, std::shared_future<void> waitEnded)
        : close(std::move(close)), waitEnded(std::move(waitEnded)) {}

    void end(std::chrono::steady_clock::time_point deadline) noexcept override {
        close();
        waitEnded.wait_until(deadline);
    }

private:
    const std::function<void()> close;
    const std::shared_future<void> waitEnded;
};

// In a child process: a wait without end under way on a thread of its own while the main
// thread ends the process.
TEST(DISABLED_Scene, EndDuringTheWait) {
    const std::string name = vorn_test::setting("VORN_WAIT_KIND");
    const WaitKind* kind = nullptr;
    for (const WaitKind* candidate : waitKinds) {
        if (name == candidate->name) {
            kind = candidate;
        }
    }
    ASSERT_NE(kind, nullptr) << name;
    Waiting waiting = kind->make(forever);
    auto ended = std::make_shared<std::promise<void>>();
    std::thread([wait = waiting.wait, ended] {
        vorn_test::say("wait ended: " + wait());
        ended->set_value();
    }).detach();
    ASSERT_EQ(waiting.waiting.wait_for(vorn_test::patient(std::chrono::seconds(5))), std::future_status::ready);
    dov::kiv::util::ProcessEnd::enlist(std::make_shared<ClosingAtTheEnd>(waiting.close, ended->get_future().share()),
                                       dov::kiv::util::ProcessEnd::Stage::bindings);
    std::exit(ENDED);
}

// A subscriber closed and let go of while a read waits stays alive until the read has ended.
TEST(CloseEndsWaitsDrop, SubscriberDroppedAfterTheCloseOutlivesTheWait) {
    auto engine = std::make_shared<Probe>(QosList{});
    std::promise<void> started;
    engine->core().beforeWait = [&started] { started.set_value(); };
    auto taken = std::make_shared<std::promise<std::size_t>>();
    std::thread reader([raw = engine.get(), taken] {
        std::vector<std::shared_ptr<DataEvent<Reading>>> events;
        taken->set_value(raw->readDataEvents(DataEventFilter<Reading>(), events, 5, milliseconds::max()));
    });
    started.get_future().wait();
    engine->close();
    engine.reset();
    auto result = taken->get_future();
    if (result.wait_for(vorn_test::patient(std::chrono::seconds(2))) != std::future_status::ready) {
        reader.detach();
        FAIL() << "the wait went on after the close";
    }
    reader.join();
    EXPECT_EQ(result.get(), 0U);
}

} // namespace
} // namespace queue_test

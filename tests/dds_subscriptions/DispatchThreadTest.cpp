// The dispatches of a subscriber's reader listener on the process's dispatch pool, serving
// stand-ins for the subscription manager:
// - a notice is dispatched whenever it comes, while a worker dispatches, looks for notices
//   after a dispatch or sleeps, and at the moment it goes from looking to sleeping;
// - once a stop has returned no dispatch starts, whether the worker was looking for notices,
//   sleeping or kept busy by a stream of them;
// - the dispatches of one subscriber never overlap, a dispatch that blocks holds up its own
//   subscriber only, and 500 subscribers make no more threads than the pool, which has as
//   many workers as the processors the process may run on.

#include <Affinity.hpp>
#include <Patience.hpp>
#include <Scenes.hpp>

#include <kiv/dds/detail/ps/SubscriptionReaderListener.hpp>
#include <kiv/dds/src/DispatchPool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ps = dov::kiv::dds::detail::ps;
using Clock = std::chrono::steady_clock;

// What the listener dispatches to; `afterStop` counts the dispatches that started once the
// test's stop had returned.
struct Served : ps::DispatchTarget {
    std::atomic<int> notices{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    void onDataAvailable() override {
        if (stopped.load()) {
            ++afterStop;
        }
        ++notices;
    }
};

// Waits, checking without pause, until `served` has seen `count` dispatches; false after a
// bound that only a lost notice reaches.
bool dispatched(const Served& served, int count) {
    const auto giveUp = Clock::now() + vorn_test::patient(std::chrono::seconds(5));
    while (served.notices.load() < count) {
        if (Clock::now() > giveUp) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Lets `gap` pass without sleeping, so that short gaps are kept.
void pass(std::chrono::microseconds gap) {
    const auto until = Clock::now() + gap;
    while (Clock::now() < until) {
    }
}

// How long after the end of a dispatch the next notice comes, in percent of the time the
// thread looks for one: while it looks, about when it gives up looking and sleeps, and once it
// sleeps.
class NoticeAfterADispatch : public ::testing::TestWithParam<int> {};

TEST_P(NoticeAfterADispatch, IsDispatched) {
    ps::SubscriptionReaderListener listener;
    const auto served = std::make_shared<Served>();
    listener.start(served);
    constexpr int notices = 200;
    for (int i = 0; i < notices; ++i) {
        listener.on_data_available(nullptr);
        ASSERT_TRUE(dispatched(*served, i + 1)) << "notice " << i << " was never dispatched";
        // Around the end of the look for notices the gaps spread over it with the timing of
        // the threads, where a notice could fall between the look and the sleep.
        const auto looking = ps::DispatchPool::spinFor;
        pass(looking * GetParam() / 100 + std::chrono::microseconds(i % 8));
    }
    listener.stop();
    EXPECT_EQ(served->notices.load(), notices);
}

INSTANTIATE_TEST_SUITE_P(Gaps, NoticeAfterADispatch, ::testing::Values(0, 20, 80, 92, 100, 108, 120, 4000),
                         [](const auto& gap) { return std::to_string(gap.param) + "Percent"; });

// Where the thread is when its listener is stopped: just done with a dispatch (looking for a
// notice), asleep, or kept dispatching by notices from another thread.
enum class StopWhile { LOOKING, SLEEPING, NOTICES_COME };

class StopOfTheDispatchThread : public ::testing::TestWithParam<StopWhile> {};

TEST_P(StopOfTheDispatchThread, ReturnsAndNoDispatchStartsAfterIt) {
    for (int run = 0; run < 50; ++run) {
        ps::SubscriptionReaderListener listener;
        const auto served = std::make_shared<Served>();
        listener.start(served);
        listener.on_data_available(nullptr);
        ASSERT_TRUE(dispatched(*served, 1));
        std::atomic<bool> done{false};
        std::thread notifier;
        if (GetParam() == StopWhile::SLEEPING) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else if (GetParam() == StopWhile::NOTICES_COME) {
            notifier = std::thread([&] {
                while (!done.load()) {
                    listener.on_data_available(nullptr);
                }
            });
            ASSERT_TRUE(dispatched(*served, 3)) << "run " << run << " notices " << served->notices.load();
        }
        listener.stop();
        served->stopped.store(true);
        // Notices that come after the stop, from Fast DDS's threads still running, start nothing.
        listener.on_data_available(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done.store(true);
        if (notifier.joinable()) {
            notifier.join();
        }
        ASSERT_EQ(served->afterStop.load(), 0) << "run " << run;
    }
}

INSTANTIATE_TEST_SUITE_P(States, StopOfTheDispatchThread,
                         ::testing::Values(StopWhile::LOOKING, StopWhile::SLEEPING, StopWhile::NOTICES_COME),
                         [](const auto& state) {
                             switch (state.param) {
                             case StopWhile::LOOKING:
                                 return "Looking";
                             case StopWhile::SLEEPING:
                                 return "Sleeping";
                             default:
                                 return "NoticesCome";
                             }
                         });

// Counts the dispatches of one subscriber that run at the same time, and can hold them.
struct Overlaps : ps::DispatchTarget {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> notices{0};
    std::mutex mutex;
    std::condition_variable released;
    bool hold = false;
    bool held = false;

    void onDataAvailable() override {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            held = hold;
            released.notify_all();
            released.wait(lock, [this] { return !hold; });
            held = false;
        }
        ++notices;
        --running;
    }

    void release() {
        const std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        released.notify_all();
    }
};

TEST(DispatchPool, RunsTheDispatchesOfOneSubscriberOneAfterTheOther) {
    ps::SubscriptionReaderListener listener;
    const auto served = std::make_shared<Overlaps>();
    listener.start(served);
    std::vector<std::thread> notifiers;
    std::atomic<bool> done{false};
    for (int i = 0; i < 4; ++i) {
        notifiers.emplace_back([&] {
            while (!done.load()) {
                listener.on_data_available(nullptr);
            }
        });
    }
    EXPECT_TRUE(vorn_test::eventually([&] { return served->notices.load() >= 2000; }));
    done.store(true);
    for (auto& notifier : notifiers) {
        notifier.join();
    }
    listener.stop();
    EXPECT_EQ(served->most.load(), 1);
}

TEST(DispatchPool, ADispatchThatBlocksHoldsUpOnlyItsOwnSubscriber) {
    ps::SubscriptionReaderListener blocked;
    ps::SubscriptionReaderListener other;
    const auto held = std::make_shared<Overlaps>();
    const auto free = std::make_shared<Served>();
    blocked.start(held);
    other.start(free);
    {
        const std::lock_guard<std::mutex> lock(held->mutex);
        held->hold = true;
    }
    blocked.on_data_available(nullptr);
    {
        std::unique_lock<std::mutex> lock(held->mutex);
        ASSERT_TRUE(held->released.wait_for(lock, vorn_test::patient(std::chrono::seconds(5)),
                                            [&] { return held->held; }));
    }
    for (int i = 0; i < 100; ++i) {
        other.on_data_available(nullptr);
        ASSERT_TRUE(dispatched(*free, i + 1)) << "notice " << i;
        // The held subscriber's notices wait for its dispatch under way.
        blocked.on_data_available(nullptr);
    }
    EXPECT_EQ(held->notices.load(), 0);
    held->release();
    EXPECT_TRUE(vorn_test::eventually([&] { return held->notices.load() >= 2; }));
    blocked.stop();
    other.stop();
    EXPECT_EQ(held->most.load(), 1);
}

// The threads of the process, as the kernel counts them.
std::size_t threadsOfTheProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoul(line.substr(8));
        }
    }
    return 0;
}

TEST(DispatchPool, FiveHundredSubscribersMakeNoMoreThreadsThanThePool) {
    const std::size_t before = threadsOfTheProcess();
    const std::size_t workersBefore = ps::DispatchPool::instance().workers();
    std::vector<std::unique_ptr<ps::SubscriptionReaderListener>> listeners;
    std::vector<std::shared_ptr<Served>> served;
    for (int i = 0; i < 500; ++i) {
        listeners.push_back(std::make_unique<ps::SubscriptionReaderListener>());
        served.push_back(std::make_shared<Served>());
        listeners.back()->start(served.back());
    }
    for (auto& listener : listeners) {
        listener->on_data_available(nullptr);
    }
    for (const auto& one : served) {
        ASSERT_TRUE(dispatched(*one, 1));
    }
    const std::size_t pool = ps::DispatchPool::instance().size();
    EXPECT_LE(ps::DispatchPool::instance().workers(), pool);
    EXPECT_LE(threadsOfTheProcess(), before + pool - std::min(pool, workersBefore));
    for (auto& listener : listeners) {
        listener->stop();
    }
}

// The process is bound to the first VORN_PROCESSORS of the processors it may run on before the
// pool is first used; then 64 subscribers start their dispatches and are dispatched to at
// once, and it prints how many workers the pool made.
TEST(DISABLED_Scene, CountThePoolsWorkers) {
    ASSERT_TRUE(vorn_test::bindToProcessors(std::atoi(std::getenv("VORN_PROCESSORS"))));
    std::vector<std::unique_ptr<ps::SubscriptionReaderListener>> listeners;
    std::vector<std::shared_ptr<Overlaps>> held;
    for (int i = 0; i < 64; ++i) {
        listeners.push_back(std::make_unique<ps::SubscriptionReaderListener>());
        held.push_back(std::make_shared<Overlaps>());
        held.back()->hold = true;
        listeners.back()->start(held.back());
    }
    // Every dispatch is held, so that each one takes a worker of its own while the pool has one.
    for (auto& listener : listeners) {
        listener->on_data_available(nullptr);
    }
    ASSERT_TRUE(vorn_test::eventually([&] {
        int running = 0;
        for (const auto& one : held) {
            running += one->running.load();
        }
        return running >= std::min<int>(64, static_cast<int>(ps::DispatchPool::instance().size()));
    }));
    std::printf("pool: %zu of %zu\n", ps::DispatchPool::instance().workers(), ps::DispatchPool::instance().size());
    std::fflush(stdout);
    for (auto& one : held) {
        one->release();
    }
    for (auto& listener : listeners) {
        listener->stop();
    }
}

class PoolSize : public ::testing::TestWithParam<int> {};

// A process allowed fewer of the machine's processors (taskset, a container's cpuset) makes as
// many workers as it may run on, at least four: not one for every processor of the machine.
TEST_P(PoolSize, FollowsTheProcessorsTheProcessMayRunOn) {
    const int processors = GetParam();
    if (processors > vorn_test::usableProcessors()) {
        GTEST_SKIP() << "the process may run on " << vorn_test::usableProcessors() << " processors only";
    }
    const auto ending = vorn_test::runScene("CountThePoolsWorkers", {"VORN_PROCESSORS=" + std::to_string(processors)},
                                            vorn_test::patient(std::chrono::milliseconds(30000)));
    ASSERT_TRUE(ending.exited && ending.status == 0) << vorn_test::describe(ending);
    const int expected = std::max(4, processors);
    EXPECT_NE(ending.output.find("pool: " + std::to_string(expected) + " of " + std::to_string(expected) + "\n"),
              std::string::npos)
        << vorn_test::describe(ending);
}

INSTANTIATE_TEST_SUITE_P(Processors, PoolSize, ::testing::Values(1, 6, 12),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

} // namespace

// The dispatch thread of a subscriber's reader listener on its own, serving a stand-in for the
// subscription manager:
// - a notice is dispatched whenever it comes, while the thread dispatches, looks for notices
//   after a dispatch or sleeps, and at the moment it goes from looking to sleeping;
// - once a stop has returned no dispatch starts, whether the thread was looking for notices,
//   sleeping or kept busy by a stream of them;
// - the thread of a subscriber closed from one of its callbacks is kept to be joined later;
//   when it cannot be kept (no memory for the list), the close lets it run to its end instead
//   of destroying a thread that still runs. The program's allocations are refused on request
//   (AllocationProbe).

#include <AllocationProbe.hpp>
#include <Patience.hpp>

#include <kiv/dds/detail/ps/CallbackScope.hpp>
#include <kiv/dds/detail/ps/subscriptionListener.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

namespace ps = dov::kiv::dds::detail::ps;
using Clock = std::chrono::steady_clock;

// What the listener dispatches to; `afterStop` counts the dispatches that started once the
// test's stop had returned.
struct Served {
    std::atomic<int> notices{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    void onDataAvailable() {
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
    ps::SubscriptionReaderListener<Served> listener;
    const auto served = std::make_shared<Served>();
    listener.start(served);
    constexpr int notices = 200;
    for (int i = 0; i < notices; ++i) {
        listener.on_data_available(nullptr);
        ASSERT_TRUE(dispatched(*served, i + 1)) << "notice " << i << " was never dispatched";
        // Around the end of the look for notices the gaps spread over it with the timing of
        // the threads, where a notice could fall between the look and the sleep.
        const auto looking = ps::SubscriptionReaderListener<Served>::spinFor;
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
        ps::SubscriptionReaderListener<Served> listener;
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

TEST(DispatchThread, OfASubscriberClosedFromACallbackSurvivesARefusedAllocation) {
    ps::SubscriptionReaderListener<Served> listener;
    const auto served = std::make_shared<Served>();
    listener.start(served);
    // Made first, so that the allocation refused is the one that would keep the thread.
    ps::EndingThreads::instance();
    {
        const ps::CallbackScope callback;
        vorn_test::failNextAllocationOnThisThread();
        listener.stop();
    }
    // The process goes on: neither the close nor the thread's end has ended it.
    listener.on_data_available(nullptr);
    EXPECT_EQ(served->notices.load(), 0);
}

} // namespace

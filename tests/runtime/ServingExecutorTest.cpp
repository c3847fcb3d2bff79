/*
 * Checks an executor that runs closures at once when its owner thread submits them, and otherwise
 * queues them and calls the notifier. Queued work runs when try_executing_one is called, and
 * closing drops it.
 */
#include <dov/kiv/zpb/detail/rr/ServingExecutor.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using dov::kiv::zpb::detail::rr::ServingExecutor;

TEST(PollableThreadPool, RunsAtOnceOnTheOwnerThread) {
    int notified = 0;
    ServingExecutor pool([&] { ++notified; });
    pool.setOwnerThread();
    int ran = 0;
    pool.submit([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(pool.try_executing_one());
}

TEST(PollableThreadPool, QueuesOtherThreadsWorkAndNotifies) {
    int notified = 0;
    ServingExecutor pool([&] { ++notified; });
    pool.setOwnerThread();
    int ran = 0;
    // The join comes before the plain counters are read, so they need no lock.
    std::thread([&] { pool.submit([&] { ++ran; }); }).join();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(pool.try_executing_one());
    EXPECT_EQ(ran, 1);
}

TEST(PollableThreadPool, ThrowingClosureDoesNotStopThePool) {
    ServingExecutor pool;
    pool.setOwnerThread();
    EXPECT_NO_THROW(pool.submit([] { throw std::runtime_error("servant failed"); }));
    int ran = 0;
    pool.submit([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

TEST(PollableThreadPool, ClosedPoolDropsQueuedAndNewWork) {
    ServingExecutor pool([] {});
    int ran = 0;
    std::thread([&] { pool.submit([&] { ++ran; }); }).join();
    pool.close();
    EXPECT_TRUE(pool.closed());
    EXPECT_FALSE(pool.try_executing_one());
    // Made owner only after the close: an open pool would run the next closure inside submit, so
    // ran staying 0 shows that closing also stops that path.
    pool.setOwnerThread();
    pool.submit([&] { ++ran; });
    EXPECT_EQ(ran, 0);
}

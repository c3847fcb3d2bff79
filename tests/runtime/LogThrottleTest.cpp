#include <dov/kiv/zpb/detail/LogThrottle.hpp>

#include <gtest/gtest.h>

#include <thread>

using dov::kiv::zpb::detail::LogThrottle;
using namespace std::chrono_literals;

TEST(LogThrottle, WritesTheFirstRecordThenCountsRepetitionsUntilTheIntervalEnds) {
    LogThrottle throttle(200ms);
    std::size_t held = 99;
    ASSERT_TRUE(throttle.admit("peer-a", "bad frame", held));
    EXPECT_EQ(held, 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(throttle.admit("peer-a", "bad frame", held));
    }
    // Another peer, or another record of the same peer, is its own.
    EXPECT_TRUE(throttle.admit("peer-b", "bad frame", held));
    EXPECT_TRUE(throttle.admit("peer-a", "other fault", held));

    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(throttle.admit("peer-a", "bad frame", held));
    EXPECT_EQ(held, 5u);
    EXPECT_EQ(LogThrottle::heldText(held), " (5 more held back since last logged)");
    EXPECT_FALSE(throttle.admit("peer-a", "bad frame", held));
}

TEST(LogThrottle, FloodOfDistinctRecordsStaysBounded) {
    LogThrottle throttle(1h);
    std::size_t held = 0;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(throttle.admit("peer", "fault " + std::to_string(i), held));
    }
    // The table was emptied on the way: an early record is written again, never held for ever.
    EXPECT_TRUE(throttle.admit("peer", "fault 0", held));
}

#include <dov/kiv/testing/LogCapture.hpp>
#include <dov/kiv/util/LogThrottle.hpp>

#include <gtest/gtest.h>

#include <thread>

using dov::kiv::util::LogThrottle;
using namespace std::chrono_literals;

TEST(LogThrottle, WritesTheFirstRecordThenCountsRepetitionsUntilTheIntervalEnds) {
    LogThrottle throttle(200ms);
    std::size_t held = 99;
    ASSERT_TRUE(throttle.admit("peer-a", "bad frame", held));
    EXPECT_EQ(held, 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(throttle.admit("peer-a", "bad frame", held));
    }
    // Another peer, or another kind of fault of the same peer, is its own.
    EXPECT_TRUE(throttle.admit("peer-b", "bad frame", held));
    EXPECT_TRUE(throttle.admit("peer-a", "other fault", held));

    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(throttle.admit("peer-a", "bad frame", held));
    EXPECT_EQ(held, 5u);
    EXPECT_EQ(LogThrottle::heldText(held), " (5 more held back since last logged)");
    EXPECT_FALSE(throttle.admit("peer-a", "bad frame", held));
}

// A server's peers are its connections, and a hostile host makes as many as it likes.
TEST(LogThrottle, FloodOfNewPeersIsCountedTogether) {
    LogThrottle throttle(1h);
    std::size_t held = 0;
    int written = 0;
    for (int i = 0; i < 100000; ++i) {
        written += throttle.admit("peer " + std::to_string(i), "bad frame", held) ? 1 : 0;
    }
    EXPECT_LE(written, 300);
    // Another kind of fault still gets its first record.
    EXPECT_TRUE(throttle.admit("peer 99999", "other fault", held));
}

// The record's text, which may quote the peer's bytes, is neither the key nor made for a
// record held back.
TEST(LogThrottle, RecordsOfOneKindDifferingInTextAreHeldBack) {
    dov::kiv::testing::LogCapture log("test.throttle");
    const auto logger = log4cplus::Logger::getInstance("test.throttle");
    LogThrottle throttle(1h);
    int made = 0;
    for (int i = 0; i < 1000; ++i) {
        throttle.log(logger, log4cplus::WARN_LOG_LEVEL, "peer", "bad hash", [&] {
            ++made;
            return "Remote type hash " + std::to_string(i);
        });
    }
    EXPECT_EQ(made, 1);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "Remote type hash 0");
}

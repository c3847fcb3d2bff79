/*
 * Checks a subscriber that holds the most recent value of each instance instead of a queue.
 * storeValue puts a value in place of the one with the same key, and readMostRecent waits out its
 * timeout and returns shared pointers to what is stored, removing nothing. After close, reads are
 * refused, while values already handed out stay usable.
 */
#include "TestEntities.hpp"

#include <kiv/ps/queue/MapMrvSubscriber.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace queue_test {
namespace {

using std::chrono::milliseconds;

// Stores as the transport's receive path does.
template <typename T, typename TImpl>
class StoringMrv : public dov::kiv::ps::queue::MapMrvSubscriber<T, TImpl> {
public:
    using dov::kiv::ps::queue::MapMrvSubscriber<T, TImpl>::storeValue;
};

TEST(MapMrvSubscriber, KeylessTypeKeepsOnlyTheLatestValue) {
    StoringMrv<Reading, ReadingImpl> mrv;
    EXPECT_TRUE(mrv.readMostRecent(milliseconds(0)).empty());
    for (int value = 1; value <= 100; ++value) {
        // Without a key all values share one place, so each store replaces the one before and only
        // 100 is left.
        mrv.storeValue(std::make_shared<ReadingImpl>(value));
    }
    const auto latest = mrv.readMostRecent(milliseconds(0));
    ASSERT_EQ(latest.size(), 1U);
    EXPECT_EQ(latest[0]->getValue(), 100);
}

TEST(MapMrvSubscriber, KeyedTypeKeepsTheLatestValueOfEachInstance) {
    StoringMrv<Track, TrackImpl> mrv;
    auto old = std::make_shared<TrackImpl>(1, 10);
    mrv.storeValue(old);
    mrv.storeValue(std::make_shared<TrackImpl>(2, 20));
    mrv.storeValue(std::make_shared<TrackImpl>(1, 11));
    auto latest = mrv.readMostRecent(milliseconds(0));
    // Sorting by id keeps the test independent of the order in which the instances are returned.
    std::sort(latest.begin(), latest.end(), [](const auto& a, const auto& b) { return a->getId() < b->getId(); });
    ASSERT_EQ(latest.size(), 2U);
    EXPECT_EQ(latest[0]->getValue(), 11);
    EXPECT_EQ(latest[1]->getValue(), 20);
    // Replacing 10 by 11 exchanges the stored object and does not write into it, so a holder of
    // the old one still sees 10.
    EXPECT_EQ(old->getValue(), 10);
}

TEST(MapMrvSubscriber, ReadingRemovesNothingAndSharesTheStoredObjects) {
    StoringMrv<Track, TrackImpl> mrv;
    auto stored = std::make_shared<TrackImpl>(1, 10);
    mrv.storeValue(stored);
    // Equal addresses show that no copy is made, and the second read shows that the first left the
    // value in place.
    EXPECT_EQ(mrv.readMostRecent(milliseconds(0)).at(0).get(), stored.get());
    EXPECT_EQ(mrv.readMostRecent(milliseconds(0)).at(0).get(), stored.get());
}

TEST(MapMrvSubscriber, SleepsTheWholeTimeoutEvenWithValuesStored) {
    StoringMrv<Reading, ReadingImpl> mrv;
    mrv.storeValue(std::make_shared<ReadingImpl>(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mrv.readMostRecent(milliseconds(200)).size(), 1U);
    // A stored value does not shorten the wait, so a caller who wants the current values at once
    // has to pass zero.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
}

TEST(MapMrvSubscriber, NegativeTimeoutAndClosedStateAreRefused) {
    StoringMrv<Reading, ReadingImpl> mrv;
    try {
        mrv.readMostRecent(milliseconds(-1));
        ADD_FAILURE() << "no exception";
    } catch (const dov::kiv::IllegalStateException&) {
        // This handler stands first so that a closed error cannot pass for the timeout error
        // expected below.
        ADD_FAILURE() << "reported as closed";
    } catch (const dov::kiv::KivException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to Mrv subscriber readMostRecent");
    }
    mrv.close();
    // A repeated close must be accepted without an exception.
    mrv.close();
    // The closed state is tested before the timeout: even -1 now gives the closed message, not the
    // one for a negative timeout.
    for (long timeout : {0L, -1L}) {
        try {
            mrv.readMostRecent(milliseconds(timeout));
            ADD_FAILURE() << "no exception";
        } catch (const dov::kiv::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "ZpbMrvSubscriber already closed");
        }
    }
}

TEST(MapMrvSubscriber, ValuesHeldByCallersOutliveTheMap) {
    std::shared_ptr<Reading> kept;
    {
        StoringMrv<Reading, ReadingImpl> mrv;
        mrv.storeValue(std::make_shared<ReadingImpl>(5));
        // This pointer shares ownership, so the value survives when the block destroys the
        // subscriber.
        kept = mrv.readMostRecent(milliseconds(0)).at(0);
    }
    EXPECT_EQ(kept->getValue(), 5);
}

} // namespace
} // namespace queue_test

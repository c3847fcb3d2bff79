/*
 * Checks read and loanedRead, which take samples from the front of the queue. A table of cases
 * runs through ReadMixTest: fill turns a list of numbers into queued events, read takes up to
 * maxCount samples, and the size of the core's queue shows what was left. Separate tests cover the
 * identity of the returned entity, expired samples and loans.
 */
#include "EngineFixture.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace queue_test {
namespace {

using ReadingProbe = EngineProbe<Reading, ReadingImpl>;
// Stands for an event without a sample in the queued lists, so -1 cannot be used there as a real
// value.
constexpr int kInvalid = -1;

// An event without a sample, as a report that carries no data.
void deliverInvalid(ReadingEngine& engine) {
    const long now = nowMs();
    engine.newData(nullptr, seconds(now), 1, now);
}

void fill(ReadingEngine& engine, const std::vector<int>& content) {
    for (int value : content) {
        if (value == kInvalid) {
            deliverInvalid(engine);
        } else {
            deliver(engine, value);
        }
    }
}

struct ReadCase {
    std::string name;
    std::vector<int> queued;
    std::size_t maxCount;
    std::vector<int> returned;
    // Counts events, not samples. In InvalidAfterTheLastSampleStays the read stops once it has 1,
    // so the invalid event and 2 both remain.
    std::size_t left;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadMixTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadMixTest, ReturnsValidSamplesOldestFirstAndConsumesInvalidOnesOnTheWay) {
    const auto& param = GetParam();
    auto engine = std::make_shared<ReadingProbe>(QosList{});
    fill(*engine, param.queued);
    // In TwoAcrossAnInvalidEvent the read returns 1 and 2, drops the invalid event between them
    // without counting it, and leaves 3.
    EXPECT_EQ(values(engine->read(param.maxCount)), param.returned);
    EXPECT_EQ(engine->core().queue.size(), param.left);
}

// The name field becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Reads, ReadMixTest,
    ::testing::Values(ReadCase{"TwoAcrossAnInvalidEvent", {1, kInvalid, 2, 3}, 2, {1, 2}, 1},
                      ReadCase{"OneBehindFiveInvalid", {kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, 1}, 1, {1}, 0},
                      ReadCase{"ZeroMeansAll", {1, kInvalid, 2}, 0, {1, 2}, 0},
                      ReadCase{"MoreThanQueued", {1, 2}, 5, {1, 2}, 0},
                      ReadCase{"OnlyInvalidEvents", {kInvalid, kInvalid}, 3, {}, 0},
                      ReadCase{"InvalidAfterTheLastSampleStays", {1, kInvalid, 2}, 1, {1}, 2},
                      ReadCase{"EmptyQueue", {}, 0, {}, 0}),
    [](const auto& info) { return info.param.name; });

TEST(Read, ReturnsTheQueuedEntityItselfNotACopy) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    auto sample = std::make_unique<ReadingImpl>(4);
    // The address has to be noted before the move below empties the pointer.
    const Reading* raw = sample.get();
    const long now = nowMs();
    engine->newData(std::move(sample), seconds(now), 1, now);
    const auto samples = engine->read(1);
    ASSERT_EQ(samples.size(), 1U);
    EXPECT_EQ(samples[0].get(), raw);
}

TEST(Read, DropsSamplesOlderThanTheDeadlineBeforeCounting) {
    auto engine = std::make_shared<ReadingEngine>(deadlineQos(500));
    const long stale = nowMs() - 2000;
    engine->newData(std::make_unique<ReadingImpl>(1), seconds(stale), 1, stale);
    engine->newData(std::make_unique<ReadingImpl>(2), seconds(stale), 1, stale);
    deliver(*engine, 3);
    // Had the two expired samples used up the count of 1, nothing would be returned; they go
    // first, and 3 fills it.
    EXPECT_EQ(values(engine->read(1)), std::vector<int>{3});
    EXPECT_TRUE(engine->read(0).empty());
}

TEST(LoanedRead, LendsOneSampleAndNothingFromAnEmptyQueue) {
    auto engine = std::make_shared<ReadingEngine>(QosList{});
    EXPECT_EQ(engine->loanedRead(), nullptr);
    fill(*engine, {kInvalid, 1, 2});
    auto loan = engine->loanedRead();
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(loan->getData().getValue(), 1);
    // Closing the loan must not invalidate the entity, which is read again below.
    loan->close();
    EXPECT_EQ(loan->getData().getValue(), 1);
    EXPECT_EQ(readAll(*engine), std::vector<int>{2});
}

} // namespace
} // namespace queue_test

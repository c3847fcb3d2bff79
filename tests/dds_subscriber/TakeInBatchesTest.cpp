// How the subscriber's reads take what waits in the reader, one loan after the other, against
// a reader of the test's own that always has more: writers faster than the reads.

#include <kiv/dds/src/LoanBatches.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace vorn::test::dds {
namespace {

namespace fdds = eprosima::fastdds::dds;

struct Reading {
    int32_t value = 0;
};

// A reader that fills every take to the brim, `waiting` samples being there when asked; it
// gives up after `enough` takes, so that a read that never stops ends all the same.
class FloodedReader {
public:
    FloodedReader(uint64_t waiting, int32_t perRead) : waiting(waiting) {
        qos.reader_resource_limits().max_samples_per_read = perRead;
    }

    const fdds::DataReaderQos& get_qos() const { return qos; }
    uint64_t get_unread_count() const { return waiting; }
    fdds::ReturnCode_t return_loan(fdds::LoanableCollection&, fdds::SampleInfoSeq&) { return fdds::RETCODE_OK; }

    fdds::ReturnCode_t take(fdds::LoanableCollection& data, fdds::SampleInfoSeq& infos, int32_t max) {
        if (++takes > enough) {
            return fdds::RETCODE_NO_DATA;
        }
        data.length(max);
        infos.length(max);
        for (int32_t i = 0; i < max; ++i) {
            infos[i].valid_data = true;
        }
        return fdds::RETCODE_OK;
    }

    int takes = 0;

private:
    static constexpr int enough = 1000;
    fdds::DataReaderQos qos;
    uint64_t waiting;
};

struct BatchCase {
    const char* name;
    uint64_t waiting;
    int32_t perRead;
    std::size_t maxCount;
    std::size_t taken;
    int takes;
};

class TakeInBatches : public ::testing::TestWithParam<BatchCase> {};

TEST_P(TakeInBatches, StopsAtWhatWaitedWhenTheReadBegan) {
    const auto& param = GetParam();
    FloodedReader reader(param.waiting, param.perRead);
    std::size_t visited = 0;
    auto logger = log4cplus::Logger::getInstance("qem.kiv.dds.subscriber");
    dov::kiv::dds::detail::ps::UnreadableDrops unreadable(logger, "dds.ps://1/flooded");
    fdds::LoanableSequence<Reading> data;
    const std::size_t taken = dov::kiv::dds::detail::ps::takeLoans(
        reader, param.maxCount, data,
        [&reader](fdds::LoanableCollection& into, fdds::SampleInfoSeq& infos, int32_t max) {
            return reader.take(into, infos, max);
        },
        [&visited](dov::kiv::dds::detail::ps::LoanedSamples& batch) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                visited += batch.readable(i) ? 1 : 0;
            }
            return true;
        },
        unreadable, logger, "take failed", "return failed");
    EXPECT_EQ(taken, param.taken);
    EXPECT_EQ(visited, param.taken);
    EXPECT_EQ(reader.takes, param.takes);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, TakeInBatches,
    ::testing::Values(BatchCase{"everythingWaiting", 100, 32, 0, 100, 4},
                      BatchCase{"everythingWaitingInOneLoan", 20, 32, 0, 20, 1},
                      BatchCase{"nothingWaiting", 0, 32, 0, 0, 0},
                      BatchCase{"aCount", 100, 32, 40, 40, 2},
                      BatchCase{"aCountBeyondWhatWaited", 10, 32, 70, 70, 3}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vorn::test::dds

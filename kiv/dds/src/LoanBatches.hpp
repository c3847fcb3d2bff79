#pragma once

#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <log4cplus/logger.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dov::kiv::dds::detail::ps {

// The most samples one take or read of the reader hands out: Fast DDS caps every call at the
// reader's max_samples_per_read, also when the caller asks for more or for no limit.
template <typename Reader>
int32_t samplesPerCall(const Reader& reader) {
    return std::max<int32_t>(1, reader.get_qos().reader_resource_limits().max_samples_per_read);
}

// One take (or read) of up to a number of samples into the given sequences.
using BatchTake = FunctionRef<eprosima::fastdds::dds::ReturnCode_t(eprosima::fastdds::dds::LoanableCollection&,
                                                                   eprosima::fastdds::dds::SampleInfoSeq&, int32_t)>;

// What the loaned take loop asks of the reader it takes from: the samples one call hands out
// at most, how many to take (every sample waiting when the read began, for a read without a
// limit), one take of up to a number of samples and the return of a loan.
struct LoanBatches {
    int32_t perCall;
    std::size_t maxCount;
    BatchTake take;
    LoanReturn giveBack;
};

// The one loaned take loop of the reads: takes (or reads) loaned samples into `data` in as
// many calls as it needs to hand out up to source.maxCount samples, shows each call's samples
// to `visitBatch` while the loan is held and gives each loan back before the next call. It
// stops at RETCODE_NO_DATA, after a call that answered fewer samples than it asked for (the
// reader then held no more) and when `visitBatch` answers false. `takeFailed` is the text of a
// failed take, `returnFailed` that of a refused return, each followed by " code:" and the code
// (the take also names the URI). A refused return while a visit's exception leaves is only
// logged. Returns the number of samples taken.
std::size_t takeLoanBatches(eprosima::fastdds::dds::LoanableCollection& data, const LoanBatches& source,
                            FunctionRef<bool(LoanedSamples&)> visitBatch, UnreadableDrops& unreadable,
                            const log4cplus::Logger& logger, const std::string& takeFailed,
                            const std::string& returnFailed);

// takeLoanBatches over a reader, a take's worth at a time, into `data`: maxCount 0 is every
// sample waiting when it begins, so that writers faster than the reads cannot keep it going.
// `take` makes one take with (data, infos, maximum); the reader takes each loan back.
template <typename Reader>
std::size_t takeLoans(Reader& reader, std::size_t maxCount, eprosima::fastdds::dds::LoanableCollection& data,
                      BatchTake take, FunctionRef<bool(LoanedSamples&)> visitBatch, UnreadableDrops& unreadable,
                      const log4cplus::Logger& logger, const std::string& takeFailed, const std::string& returnFailed) {
    const auto giveBack = [&reader](eprosima::fastdds::dds::LoanableCollection& from,
                                    eprosima::fastdds::dds::SampleInfoSeq& infos) {
        return reader.return_loan(from, infos);
    };
    const LoanBatches source{samplesPerCall(reader),
                             maxCount == 0 ? static_cast<std::size_t>(reader.get_unread_count()) : maxCount, take,
                             giveBack};
    return takeLoanBatches(data, source, visitBatch, unreadable, logger, takeFailed, returnFailed);
}

// Reads, without taking, the samples of every alive instance into `data`, one call per
// instance, so that no cap of Fast DDS on the samples of one call leaves instances out, and
// shows each sample that could be read to `visit` (null when it carries no data). `readFailed`
// and `returnFailed` are the texts of takeLoanBatches.
void readEachInstance(eprosima::fastdds::dds::DataReader& reader, eprosima::fastdds::dds::LoanableCollection& data,
                      FunctionRef<void(const void*)> visit, UnreadableDrops& unreadable,
                      const log4cplus::Logger& logger, const std::string& readFailed, const std::string& returnFailed);

} // namespace dov::kiv::dds::detail::ps

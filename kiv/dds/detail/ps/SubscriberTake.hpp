#pragma once

#include <kiv/dds/detail/binding/UnreadableSamples.hpp>
#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>
#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <log4cplus/logger.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// Every take of a subscriber's reader goes through this header, which holds the one place
// where a take meets the samples it could not read (UnreadableDrops): a loaned take
// (LoanedSamples, and the batch loops over it) or a take into a sample of the caller's own
// (takeNext).

// Logs "errMsg:" and the message at ERROR and throws it.
[[noreturn]] void failRead(const log4cplus::Logger& logger, const std::string& message);

// The most samples one take or read of the reader hands out: Fast DDS caps every call at the
// reader's max_samples_per_read, also when the caller asks for more or for no limit.
template <typename Reader>
int32_t samplesPerCall(const Reader& reader) {
    return std::max<int32_t>(1, reader.get_qos().reader_resource_limits().max_samples_per_read);
}

// One take (or read) of the reader into the given sequences, and the return of their loan.
using LoanTake = FunctionRef<eprosima::fastdds::dds::ReturnCode_t(eprosima::fastdds::dds::LoanableCollection&,
                                                                  eprosima::fastdds::dds::SampleInfoSeq&)>;
using LoanReturn = FunctionRef<eprosima::fastdds::dds::ReturnCode_t(eprosima::fastdds::dds::LoanableCollection&,
                                                                    eprosima::fastdds::dds::SampleInfoSeq&)>;

// The samples and sample information that one loaned take (or read) handed out, with which of
// them could not be read: those are dropped by the take and are never readable(). The sample
// sequence is the caller's, of its sample type; only its loan is used here, so a sample is
// seen as the address the reader lent.
class LoanedSamples {
public:
    explicit LoanedSamples(eprosima::fastdds::dds::LoanableCollection& data) : data(data) {}
    LoanedSamples(const LoanedSamples&) = delete;
    LoanedSamples& operator=(const LoanedSamples&) = delete;
    ~LoanedSamples();

    // Makes one take with `call(data, infos)` into the empty sequences and judges what it
    // handed out; the code of the take.
    eprosima::fastdds::dds::ReturnCode_t take(LoanTake call, UnreadableDrops& unreadable);

    std::size_t size() const { return static_cast<std::size_t>(infos.length()); }
    // Whether the sample could be read; one that could not is never handed on. Asked of every
    // sample by the typed batches too: inlined there in every build, so that no library but the
    // core holds a copy of it.
    [[gnu::always_inline]] bool readable(std::size_t i) const { return refused.empty() || !refused[i]; }
    // A sample with data: one without (an instance's end) lends no sample buffer.
    void* sample(std::size_t i) const { return data.buffer()[i]; }
    const eprosima::fastdds::dds::SampleInfo& info(std::size_t i) const {
        return infos[static_cast<eprosima::fastdds::dds::LoanableCollection::size_type>(i)];
    }

    // Sequences that the take left empty own their (absent) buffers: there is nothing to give
    // back, and Fast DDS would refuse the return of a loan never made.
    bool holdsLoan() const { return !data.has_ownership(); }

    // Gives the loan back with `back(data, infos)`, when there is one; RETCODE_OK otherwise.
    eprosima::fastdds::dds::ReturnCode_t giveBack(LoanReturn back);
    // Gives the loan back to the reader that lent it, when there is one.
    eprosima::fastdds::dds::ReturnCode_t giveBack(eprosima::fastdds::dds::DataReader& lender);

private:
    eprosima::fastdds::dds::LoanableCollection& data;
    eprosima::fastdds::dds::SampleInfoSeq infos;
    std::vector<bool> refused;
};

// What the loaned take loop asks of the reader it takes from: the samples one call hands out
// at most, how many to take (every sample waiting when the read began, for a read without a
// limit), one take of up to a number of samples and the return of a loan.
struct LoanBatches {
    int32_t perCall;
    std::size_t maxCount;
    FunctionRef<eprosima::fastdds::dds::ReturnCode_t(eprosima::fastdds::dds::LoanableCollection&,
                                                     eprosima::fastdds::dds::SampleInfoSeq&, int32_t)>
        take;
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

// takeLoanBatches over a reader into a sequence of DdsType: maxCount 0 is every sample waiting
// when it begins, so that writers faster than the reads cannot keep it going. `call` makes one
// take with (data, infos, maximum).
template <typename DdsType, typename Reader, typename Call, typename VisitBatch>
std::size_t takeLoans(Reader& reader, std::size_t maxCount, Call&& call, VisitBatch&& visitBatch,
                      UnreadableDrops& unreadable, const log4cplus::Logger& logger, const std::string& takeFailed,
                      const std::string& returnFailed) {
    using Sequence = eprosima::fastdds::dds::LoanableSequence<DdsType>;
    Sequence data;
    const auto take = [&call](eprosima::fastdds::dds::LoanableCollection& into,
                              eprosima::fastdds::dds::SampleInfoSeq& infos,
                              int32_t max) { return call(static_cast<Sequence&>(into), infos, max); };
    const auto giveBack = [&reader](eprosima::fastdds::dds::LoanableCollection& from,
                                    eprosima::fastdds::dds::SampleInfoSeq& infos) {
        return reader.return_loan(static_cast<Sequence&>(from), infos);
    };
    const LoanBatches source{samplesPerCall(reader),
                             maxCount == 0 ? static_cast<std::size_t>(reader.get_unread_count()) : maxCount, take,
                             giveBack};
    return takeLoanBatches(data, source, visitBatch, unreadable, logger, takeFailed, returnFailed);
}

// takeLoans visiting sample by sample: each sample that could be read, with its information.
// A sample without valid data is shown as an empty sample.
template <typename DdsType, typename Reader, typename Call, typename Visit>
std::size_t takeInBatches(Reader& reader, std::size_t maxCount, Call&& call, Visit&& visit, UnreadableDrops& unreadable,
                          const log4cplus::Logger& logger, const std::string& takeFailed,
                          const std::string& returnFailed) {
    return takeLoans<DdsType>(
        reader, maxCount, std::forward<Call>(call),
        [&visit](LoanedSamples& batch) {
            // Never destroyed: a read may still run while the exit handlers run.
            static const DdsType& noData = *new DdsType{};
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (batch.readable(i)) {
                    visit(batch.info(i).valid_data ? *static_cast<const DdsType*>(batch.sample(i)) : noData,
                          batch.info(i));
                }
            }
            return true;
        },
        unreadable, logger, takeFailed, returnFailed);
}

// Reads, without taking, the samples of every alive instance into `data`, one call per
// instance, so that no cap of Fast DDS on the samples of one call leaves instances out, and
// shows each sample that could be read to `visit` (null when it carries no data). `readFailed`
// and `returnFailed` are the texts of takeLoanBatches.
void readEachInstance(eprosima::fastdds::dds::DataReader& reader, eprosima::fastdds::dds::LoanableCollection& data,
                      FunctionRef<void(const void*)> visit, UnreadableDrops& unreadable,
                      const log4cplus::Logger& logger, const std::string& readFailed, const std::string& returnFailed);

// Takes the next sample not read yet into the caller's own `sample`; whether one was taken.
// Such a take never hands out a sample that could not be read: it discards it and goes on to
// the next, and the discarded ones are accounted for.
template <typename Reader, typename DdsType>
bool takeNext(Reader& reader, DdsType& sample, eprosima::fastdds::dds::SampleInfo& info, UnreadableDrops& unreadable) {
    const binding::UnreadableSamples outcome;
    const bool took = reader.take_next_sample(&sample, &info) == eprosima::fastdds::dds::RETCODE_OK;
    unreadable.discarded(outcome);
    return took;
}

} // namespace dov::kiv::dds::detail::ps

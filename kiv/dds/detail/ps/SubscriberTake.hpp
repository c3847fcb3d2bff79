#pragma once

#include <kiv/dds/detail/binding/UnreadableSamples.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// Every take of a subscriber's reader goes through this header, which holds the one place
// where a take meets the samples it could not read (UnreadableDrops): a loaned take
// (LoanedSamples, and the batch loops over it) or a take into a sample of the caller's own
// (takeNext).

// Logs "errMsg:" and the message at ERROR and throws it.
[[noreturn]] inline void failRead(const log4cplus::Logger& logger, const std::string& message) {
    LOG4CPLUS_ERROR(logger, "errMsg:" << message);
    throw std::runtime_error(message);
}

// The most samples one take or read of the reader hands out: Fast DDS caps every call at the
// reader's max_samples_per_read, also when the caller asks for more or for no limit.
template <typename Reader>
int32_t samplesPerCall(const Reader& reader) {
    return std::max<int32_t>(1, reader.get_qos().reader_resource_limits().max_samples_per_read);
}

// The samples and sample information that one loaned take (or read) handed out, with which of
// them could not be read: those are dropped by the take and are never readable().
template <typename DdsType>
class LoanedSamples {
public:
    LoanedSamples() = default;
    LoanedSamples(const LoanedSamples&) = delete;
    LoanedSamples& operator=(const LoanedSamples&) = delete;

    // Makes one take with `call(data, infos)` into the empty sequences and judges what it
    // handed out; the code of the take.
    template <typename Call>
    eprosima::fastdds::dds::ReturnCode_t take(Call&& call, UnreadableDrops& unreadable) {
        const binding::UnreadableSamples outcome;
        const auto rc = call(data, infos);
        refused.clear();
        if (rc == eprosima::fastdds::dds::RETCODE_OK && outcome.count() > 0) {
            refused.resize(size());
            for (std::size_t i = 0; i < size(); ++i) {
                refused[i] = unreadable.drops(outcome, info(i), [this, i] { return &sample(i); });
            }
        }
        return rc;
    }

    std::size_t size() const { return static_cast<std::size_t>(infos.length()); }
    // Whether the sample could be read; one that could not is never handed on.
    bool readable(std::size_t i) const { return refused.empty() || !refused[i]; }
    // A sample with data: one without (an instance's end) lends no sample buffer.
    DdsType& sample(std::size_t i) { return data[static_cast<eprosima::fastdds::dds::LoanableCollection::size_type>(i)]; }
    const eprosima::fastdds::dds::SampleInfo& info(std::size_t i) const {
        return infos[static_cast<eprosima::fastdds::dds::LoanableCollection::size_type>(i)];
    }

    // Sequences that the take left empty own their (absent) buffers: there is nothing to give
    // back, and Fast DDS would refuse the return of a loan never made.
    bool holdsLoan() const { return !data.has_ownership(); }

    // Gives the loan back to the reader that lent it, when there is one; RETCODE_OK otherwise.
    template <typename Reader>
    eprosima::fastdds::dds::ReturnCode_t giveBack(Reader& lender) {
        return holdsLoan() ? lender.return_loan(data, infos) : eprosima::fastdds::dds::RETCODE_OK;
    }

private:
    eprosima::fastdds::dds::LoanableSequence<DdsType> data;
    eprosima::fastdds::dds::SampleInfoSeq infos;
    std::vector<bool> refused;
};

// The one loaned take loop of the reads: takes (or reads) loaned samples in as many calls as it
// needs to hand out up to maxCount samples (0: every sample waiting when it begins, so that
// writers faster than the reads cannot keep it going), shows each call's samples to
// `visitBatch` while the loan is held and gives each loan back before the next call. It stops
// at RETCODE_NO_DATA, after a call that answered fewer samples than it asked for (the reader
// then held no more) and when `visitBatch` answers false. `call` makes one take with (data,
// infos, maximum); `takeFailed` is the text of its failure, `returnFailed` that of a refused
// return, each followed by " code:" and the code (the take also names the URI). A refused
// return while a visit's exception leaves is only logged. Returns the number of samples taken.
template <typename DdsType, typename Reader, typename Call, typename VisitBatch>
std::size_t takeLoans(Reader& reader, std::size_t maxCount, Call&& call, VisitBatch&& visitBatch,
                      UnreadableDrops& unreadable, const log4cplus::Logger& logger, const std::string& takeFailed,
                      const std::string& returnFailed) {
    const int32_t perCall = samplesPerCall(reader);
    if (maxCount == 0) {
        maxCount = static_cast<std::size_t>(reader.get_unread_count());
    }
    std::size_t taken = 0;
    bool more = true;
    while (more && taken < maxCount) {
        const int32_t ask = static_cast<int32_t>(std::min<std::size_t>(maxCount - taken, perCall));
        LoanedSamples<DdsType> batch;
        const auto rc = batch.take(
            [&](eprosima::fastdds::dds::LoanableSequence<DdsType>& data, eprosima::fastdds::dds::SampleInfoSeq& infos) {
                return call(data, infos, ask);
            },
            unreadable);
        if (rc == eprosima::fastdds::dds::RETCODE_NO_DATA) {
            break;
        }
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            failRead(logger, takeFailed + " code:" + std::to_string(rc));
        }
        const std::size_t length = batch.size();
        try {
            more = visitBatch(batch);
        } catch (...) {
            const auto back = batch.giveBack(reader);
            if (back != eprosima::fastdds::dds::RETCODE_OK) {
                LOG4CPLUS_ERROR(logger, "errMsg:" << returnFailed << " code:" << back);
            }
            throw;
        }
        const auto back = batch.giveBack(reader);
        if (back != eprosima::fastdds::dds::RETCODE_OK) {
            failRead(logger, returnFailed + " code:" + std::to_string(back));
        }
        taken += length;
        more = more && length >= static_cast<std::size_t>(ask);
    }
    return taken;
}

// takeLoans visiting sample by sample: each sample that could be read, with its information.
// A sample without valid data is shown as an empty sample.
template <typename DdsType, typename Reader, typename Call, typename Visit>
std::size_t takeInBatches(Reader& reader, std::size_t maxCount, Call&& call, Visit&& visit,
                          UnreadableDrops& unreadable, const log4cplus::Logger& logger, const std::string& takeFailed,
                          const std::string& returnFailed) {
    return takeLoans<DdsType>(
        reader, maxCount, std::forward<Call>(call),
        [&visit](LoanedSamples<DdsType>& batch) {
            // Never destroyed: a read may still run while the exit handlers run.
            static const DdsType& noData = *new DdsType{};
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (batch.readable(i)) {
                    visit(batch.info(i).valid_data ? batch.sample(i) : noData, batch.info(i));
                }
            }
            return true;
        },
        unreadable, logger, takeFailed, returnFailed);
}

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

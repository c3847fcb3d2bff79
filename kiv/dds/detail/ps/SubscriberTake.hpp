#pragma once

#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <log4cplus/logger.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// Every take of a subscriber's reader goes through this header, which holds the one place
// where a take meets the samples it could not read (UnreadableDrops): a loaned take
// (LoanedSamples, and the batch loops over it in the core) or a take into a sample of the
// caller's own (takeNext).

// Logs "errMsg:" and the message at ERROR and throws it.
[[noreturn]] void failRead(const log4cplus::Logger& logger, const std::string& message);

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

// Takes the next sample not read yet into the caller's own `sample`, of the reader's sample
// type; whether one was taken. Such a take never hands out a sample that could not be read: it
// discards it and goes on to the next, and the discarded ones are accounted for.
bool takeNextInto(eprosima::fastdds::dds::DataReader& reader, void* sample, eprosima::fastdds::dds::SampleInfo& info,
                  UnreadableDrops& unreadable);

template <typename DdsType>
bool takeNext(eprosima::fastdds::dds::DataReader& reader, DdsType& sample, eprosima::fastdds::dds::SampleInfo& info,
              UnreadableDrops& unreadable) {
    return takeNextInto(reader, &sample, info, unreadable);
}

} // namespace dov::kiv::dds::detail::ps

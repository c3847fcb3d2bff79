/*
 * Takes or reads samples from a DDS reader in loaned batches, shows them to a visitor and gives
 * each loan back before the next call. Samples that could not be read are marked or reported
 * through UnreadableDrops on the way. takeLoanBatches is the common loop; readEachInstance drives
 * it once per instance, with a read in place of a take.
 */
#include "LoanBatches.hpp"

#include <kiv/dds/detail/binding/UnreadableSamples.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>

#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <log4cplus/loggingmacros.h>

#include <stdexcept>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

// Does not return: the message is logged with the "errMsg:" prefix and thrown without it.
void failRead(const log4cplus::Logger& logger, const std::string& message) {
    LOG4CPLUS_ERROR(logger, "errMsg:" << message);
    throw std::runtime_error(message);
}

LoanedSamples::~LoanedSamples() = default;

fdds::ReturnCode_t LoanedSamples::take(LoanTake call, UnreadableDrops& unreadable) {
    // Made before the call and counted after it, so it has to stand ahead of the call whose
    // failures it reports.
    const binding::UnreadableSamples outcome;
    const auto rc = call(data, infos);
    // Marks of an earlier take must not be applied to the new batch. They are filled again only
    // when this call succeeded and some sample was unreadable.
    refused.clear();
    if (rc == fdds::RETCODE_OK && outcome.count() > 0) {
        refused.resize(size());
        for (std::size_t i = 0; i < size(); ++i) {
            // A sample without data lends no buffer to look for.
            refused[i] = info(i).valid_data && unreadable.drops(outcome, info(i), sample(i));
        }
    }
    return rc;
}

fdds::ReturnCode_t LoanedSamples::giveBack(LoanReturn back) {
    // Without a loan there is nothing to return, and that counts as success.
    return holdsLoan() ? back(data, infos) : fdds::RETCODE_OK;
}

fdds::ReturnCode_t LoanedSamples::giveBack(fdds::DataReader& lender) {
    return holdsLoan() ? lender.return_loan(data, infos) : fdds::RETCODE_OK;
}

bool takeNextInto(fdds::DataReader& reader, void* sample, fdds::SampleInfo& info, UnreadableDrops& unreadable) {
    const binding::UnreadableSamples outcome;
    const bool took = reader.take_next_sample(sample, &info) == fdds::RETCODE_OK;
    // Reported whether or not a sample was taken, since the call may have thrown unreadable ones
    // away in both cases.
    unreadable.discarded(outcome);
    return took;
}

std::size_t takeLoanBatches(fdds::LoanableCollection& data, const LoanBatches& source,
                            FunctionRef<bool(LoanedSamples&)> visitBatch, UnreadableDrops& unreadable,
                            const log4cplus::Logger& logger, const std::string& takeFailed,
                            const std::string& returnFailed) {
    std::size_t taken = 0;
    bool more = true;
    while (more && taken < source.maxCount) {
        // Never asks for more than is still wanted: with maxCount 100 and perCall 32, full batches
        // are asked for as 32, 32, 32 and 4.
        const int32_t ask = static_cast<int32_t>(std::min<std::size_t>(source.maxCount - taken, source.perCall));
        LoanedSamples batch(data);
        const auto rc = batch.take(
            [&](fdds::LoanableCollection& into, fdds::SampleInfoSeq& infos) { return source.take(into, infos, ask); },
            unreadable);
        if (rc == fdds::RETCODE_NO_DATA) {
            break;
        }
        if (rc != fdds::RETCODE_OK) {
            failRead(logger, takeFailed + " code:" + std::to_string(rc));
        }
        // Noted before the loan goes back, because returning it empties the sequences. Samples
        // marked as refused are counted too.
        const std::size_t length = batch.size();
        try {
            more = visitBatch(batch);
        } catch (...) {
            // The loan is returned before the visitor's exception goes on. A failed return is only
            // logged here, so that it does not hide that exception.
            const auto back = batch.giveBack(source.giveBack);
            if (back != fdds::RETCODE_OK) {
                LOG4CPLUS_ERROR(logger, "errMsg:" << returnFailed << " code:" << back);
            }
            throw;
        }
        const auto back = batch.giveBack(source.giveBack);
        if (back != fdds::RETCODE_OK) {
            failRead(logger, returnFailed + " code:" + std::to_string(back));
        }
        taken += length;
        // A batch shorter than asked for is taken as the last: 20 samples for an ask of 32 end the
        // loop without another call.
        more = more && length >= static_cast<std::size_t>(ask);
    }
    return taken;
}

void readEachInstance(fdds::DataReader& reader, fdds::LoanableCollection& data, FunctionRef<void(const void*)> visit,
                      UnreadableDrops& unreadable, const log4cplus::Logger& logger, const std::string& readFailed,
                      const std::string& returnFailed) {
    const int32_t perCall = samplesPerCall(reader);
    const auto giveBack = [&reader](fdds::LoanableCollection& from, fdds::SampleInfoSeq& infos) {
        return reader.return_loan(from, infos);
    };
    const auto visitBatch = [&visit](LoanedSamples& batch) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (batch.readable(i)) {
                // The visitor gets null for a sample that carries no valid data.
                visit(batch.info(i).valid_data ? batch.sample(i) : nullptr);
            }
        }
        return true;
    };
    // Starting from the nil handle makes the first read begin at the first instance.
    fdds::InstanceHandle_t previous = fdds::HANDLE_NIL;
    bool more = true;
    while (more) {
        // Stays equal to previous when the read finds no data, which is how the loop below learns
        // that no instance is left.
        fdds::InstanceHandle_t current = previous;
        // One call per instance: a read leaves its samples, so a second call would see them again.
        const auto read = [&](fdds::LoanableCollection& into, fdds::SampleInfoSeq& infos, int32_t max) {
            const auto rc = reader.read_next_instance(into, infos, max, previous, fdds::ANY_SAMPLE_STATE,
                                                      fdds::ANY_VIEW_STATE, fdds::ALIVE_INSTANCE_STATE);
            // The instance read, also when its sample could not be read and is dropped.
            if (rc == fdds::RETCODE_OK && infos.length() > 0) {
                current = infos[0].instance_handle;
            }
            return rc;
        };
        // With the total limit equal to the limit per call, the batch loop ends after one read: a
        // full batch reaches the total and a shorter one counts as the last.
        takeLoanBatches(data, LoanBatches{perCall, static_cast<std::size_t>(perCall), read, giveBack}, visitBatch,
                        unreadable, logger, readFailed, returnFailed);
        // The next instance after this one; a topic without keys has one instance only,
        // whose handle may be no handle at all.
        more = current != previous;
        previous = current;
        if (!more || current == fdds::HANDLE_NIL) {
            break;
        }
    }
}

} // namespace dov::kiv::dds::detail::ps

#include "DataRepresentation.hpp"

#include <kiv/dds/detail/ps/DdsSubscriberCore.hpp>

#include <dov/kiv/dds/detail/DdsEnd.hpp>

#include <algorithm>
#include <utility>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

DdsSubscriberCore::DdsSubscriberCore(log4cplus::Logger logger, std::string uri, int64_t latencyMs, int64_t deadlineMs)
    : logger(std::move(logger)), uri(std::move(uri)),
      age(std::make_shared<AgeFilter>(latencyMs, deadlineMs, this->logger, this->uri)),
      unreadable(std::make_shared<UnreadableDrops>(this->logger, this->uri)) {}

std::optional<fdds::DataReaderQos> DdsSubscriberCore::readerQos(fdds::Subscriber& subscriber,
                                                                const std::optional<std::string>& profile,
                                                                const std::optional<fdds::Duration_t>& deadline,
                                                                std::string& refused) {
    std::optional<fdds::DataReaderQos> qos;
    if (profile) {
        // The profile's QoS is read rather than created from, so that the representations,
        // which Fast DDS's XML cannot express, go on top of it.
        fdds::DataReaderQos fromProfile;
        if (subscriber.get_datareader_qos_from_profile(*profile, fromProfile) == fdds::RETCODE_OK) {
            qos = fromProfile;
        }
        refused = "Failed to create reader with profile:" + *profile;
    } else {
        qos.emplace();
        qos->history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        qos->history().depth = 1000;
        qos->endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        if (deadline) {
            qos->deadline().period = *deadline;
        }
        refused = "Failed to create reader";
    }
    if (qos) {
        acceptBothRepresentations(*qos);
    }
    return qos;
}

SubscriberAccess DdsSubscriberCore::access(ReaderLife::Reader reader) const {
    return SubscriberAccess{std::move(reader), age, uri, logger, waits, heldBack, unreadable};
}

fdds::ReturnCode_t DdsSubscriberCore::takeInstance(fdds::DataReader& reader, fdds::LoanableCollection& data,
                                                   fdds::SampleInfoSeq& infos, int32_t max,
                                                   const fdds::InstanceHandle_t& handle) {
    const auto rc = reader.take_instance(data, infos, max, handle, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE,
                                         fdds::ANY_INSTANCE_STATE);
    return rc == fdds::RETCODE_BAD_PARAMETER ? fdds::RETCODE_NO_DATA : rc;
}

void DdsSubscriberCore::takeOfInstance(fdds::DataReader& reader, fdds::LoanableCollection& data,
                                       const fdds::InstanceHandle_t& handle,
                                       FunctionRef<void(const void*, const fdds::SampleInfo&)> visit) {
    const auto take = [&](fdds::LoanableCollection& into, fdds::SampleInfoSeq& infos, int32_t max) {
        return takeInstance(reader, into, infos, max, handle);
    };
    const auto giveBack = [&reader](fdds::LoanableCollection& from, fdds::SampleInfoSeq& infos) {
        return reader.return_loan(from, infos);
    };
    static const std::string& returnFailed =
        *new std::string("Reader failed to return loaned data back to the middle-layer.");
    const std::string takeFailed = "Reader take failed for dds subscriber's readInstance. Uri:" + uri;
    for (uint64_t steps = stepsOver(reader); steps > 0; --steps) {
        bool seen = false;
        const auto visitBatch = [&](LoanedSamples& batch) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (batch.readable(i)) {
                    seen = true;
                    visit(batch.info(i).valid_data ? batch.sample(i) : nullptr, batch.info(i));
                }
            }
            return true;
        };
        const std::size_t taken = takeLoanBatches(data, LoanBatches{samplesPerCall(reader), 1, take, giveBack},
                                                  visitBatch, *unreadable, logger, takeFailed, returnFailed);
        if (seen || taken == 0) {
            break;
        }
    }
}

std::optional<std::size_t> DdsSubscriberCore::handOut(const void* entity, LoanedSamples& loan, fdds::DataReader& lender,
                                                      const std::string& failure, LoanTake takeOne) {
    for (uint64_t steps = stepsOver(lender); steps > 0; --steps) {
        const auto rc = loan.take(takeOne, *unreadable);
        {
            const std::lock_guard<std::mutex> lock(loansMutex);
            lent.insert(entity);
        }
        if (rc == fdds::RETCODE_NO_DATA) {
            return std::nullopt;
        }
        if (rc != fdds::RETCODE_OK) {
            failRead(logger, failure + " Uri:" + uri + " code:" + std::to_string(rc));
        }
        for (std::size_t i = 0; i < loan.size(); ++i) {
            if (!loan.readable(i)) {
                continue;
            }
            if (!age->keeps(loan.info(i))) {
                return std::nullopt;
            }
            return i;
        }
        returnLent(entity, loan, lender);
        if (DdsEnd::leaveFastDds()) {
            break;
        }
    }
    return std::nullopt;
}

void DdsSubscriberCore::returnLent(const void* entity, LoanedSamples& loan, fdds::DataReader& lender) {
    const std::lock_guard<std::mutex> lock(loansMutex);
    const auto found = lent.find(entity);
    if (found == lent.end()) {
        return;
    }
    if (!DdsEnd::leaveFastDds()) {
        const auto rc = loan.giveBack(lender);
        if (rc != fdds::RETCODE_OK) {
            failReturn(rc);
        }
    }
    lent.erase(found);
}

void DdsSubscriberCore::failReturn(fdds::ReturnCode_t rc) const {
    failRead(logger, "Failed to return loan back to middle-layer. Uri:" + uri + " code:" + std::to_string(rc));
}

bool DdsSubscriberCore::noLoansOut() {
    const std::lock_guard<std::mutex> lock(loansMutex);
    return lent.empty();
}

void DdsSubscriberCore::dropHeld() {
    if (heldBack) {
        heldBack->clear();
    }
}

uint64_t DdsSubscriberCore::stepsOver(const fdds::DataReader& lender) {
    return std::max<uint64_t>(1, lender.get_unread_count());
}

} // namespace dov::kiv::dds::detail::ps

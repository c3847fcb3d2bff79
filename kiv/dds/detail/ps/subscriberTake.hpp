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

namespace dov::kiv::dds::detail::ps {

// Logs "errMsg:" and the message at ERROR and throws it.
[[noreturn]] inline void failRead(log4cplus::Logger& logger, const std::string& message) {
    LOG4CPLUS_ERROR(logger, "errMsg:" << message);
    throw std::runtime_error(message);
}

// The most samples one take or read of the reader hands out: Fast DDS caps every call at the
// reader's max_samples_per_read, also when the caller asks for more or for no limit.
template <typename Reader>
int32_t samplesPerCall(const Reader& reader) {
    return std::max<int32_t>(1, reader.get_qos().reader_resource_limits().max_samples_per_read);
}

// Takes (or reads) loaned samples in as many calls as it needs to hand out up to maxCount
// samples (0: every sample waiting when it begins, so that writers faster than the reads
// cannot keep it going), visiting each with its information while the loan is held and
// giving each loan back before the next call. It stops at RETCODE_NO_DATA and after a call
// that answered fewer samples than it asked for, since the reader then held no more.
// `call` makes one take with (data, infos, maximum); `takeFailed` is the text of its failure,
// `returnFailed` that of a refused return, each followed by " code:" and the code (the take
// also names the URI). A refused return while a visit's exception leaves is only logged.
// Samples that could not be read are dropped (`unreadable`) and not visited. Returns the
// number of samples taken.
template <typename DdsType, typename Reader, typename Call, typename Visit>
std::size_t takeInBatches(Reader& reader, std::size_t maxCount, Call&& call, Visit&& visit,
                          UnreadableDrops& unreadable, log4cplus::Logger& logger, const std::string& takeFailed,
                          const std::string& returnFailed) {
    const int32_t perCall = samplesPerCall(reader);
    if (maxCount == 0) {
        maxCount = static_cast<std::size_t>(reader.get_unread_count());
    }
    std::size_t taken = 0;
    while (taken < maxCount) {
        const int32_t ask = static_cast<int32_t>(std::min<std::size_t>(maxCount - taken, perCall));
        eprosima::fastdds::dds::LoanableSequence<DdsType> data;
        eprosima::fastdds::dds::SampleInfoSeq infos;
        const binding::UnreadableSamples outcome;
        const auto rc = call(data, infos, ask);
        if (rc == eprosima::fastdds::dds::RETCODE_NO_DATA) {
            break;
        }
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            failRead(logger, takeFailed + " code:" + std::to_string(rc));
        }
        const auto length = static_cast<int32_t>(data.length());
        try {
            // A sample without valid data (an instance's end) lends no sample buffer: its
            // element must not be touched, and the visit sees an empty sample instead.
            static const DdsType noData{};
            for (int32_t i = 0; i < length; ++i) {
                if (!unreadable.drops(outcome, infos[i], [&] { return &data[i]; })) {
                    visit(infos[i].valid_data ? data[i] : noData, infos[i]);
                }
            }
        } catch (...) {
            const auto back = reader.return_loan(data, infos);
            if (back != eprosima::fastdds::dds::RETCODE_OK) {
                LOG4CPLUS_ERROR(logger, "errMsg:" << returnFailed << " code:" << back);
            }
            throw;
        }
        const auto back = reader.return_loan(data, infos);
        if (back != eprosima::fastdds::dds::RETCODE_OK) {
            failRead(logger, returnFailed + " code:" + std::to_string(back));
        }
        taken += static_cast<std::size_t>(length);
        if (length < ask) {
            break;
        }
    }
    return taken;
}

} // namespace dov::kiv::dds::detail::ps

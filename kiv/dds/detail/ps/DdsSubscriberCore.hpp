#pragma once

#include <kiv/dds/detail/ps/AgeFilter.hpp>
#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/ReaderLife.hpp>
#include <kiv/dds/detail/ps/SubscriberAccess.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>
#include <kiv/dds/detail/ps/WaitGate.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>

#include <log4cplus/logger.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace dov::kiv::dds::detail::ps {

// What of the queued DDS subscriber no sample type touches: the reader's life, the waits of
// poll and readDataEvents, the held-back samples, the judges of unreadable and aged samples,
// the loans handed out, and the reads' loops over them. The typed subscriber (DdsSubscriber)
// supplies its sample sequences and makes its entities from what these loops hand it.
class DdsSubscriberCore {
public:
    DdsSubscriberCore(log4cplus::Logger logger, std::string uri, int64_t latencyMs, int64_t deadlineMs);

    DdsSubscriberCore(const DdsSubscriberCore&) = delete;
    DdsSubscriberCore& operator=(const DdsSubscriberCore&) = delete;

    // The reader's QoS: from the XML profile `profile` when the properties name a profile
    // library (none when the profile cannot be read), else the subscriber's QoS in code, with
    // the Deadline period when the QoS sets one. Either way it takes writers of both data
    // representations. `refused` is set to the text of a refused making of the reader.
    static std::optional<eprosima::fastdds::dds::DataReaderQos>
    readerQos(eprosima::fastdds::dds::Subscriber& subscriber, const std::optional<std::string>& profile,
              const std::optional<eprosima::fastdds::dds::Duration_t>& deadline, std::string& refused);

    // What readDataEvents and poll use of the subscriber, with the share of the reader the
    // caller took as every other operation takes it: a close meanwhile does not pull it from
    // under the wait.
    SubscriberAccess access(ReaderLife::Reader reader) const;

    // Takes up to `max` samples of one instance, in any state. An instance the reader does not
    // know (none of its samples has arrived, or it has gone from the reader's history) has no
    // sample to take: Fast DDS refuses its handle as a bad parameter, and the take answers
    // no data, as for a known instance with nothing waiting.
    static eprosima::fastdds::dds::ReturnCode_t takeInstance(eprosima::fastdds::dds::DataReader& reader,
                                                             eprosima::fastdds::dds::LoanableCollection& data,
                                                             eprosima::fastdds::dds::SampleInfoSeq& infos, int32_t max,
                                                             const eprosima::fastdds::dds::InstanceHandle_t& handle);

    // One sample of an instance taken into `data`, one at a time, stepping over those that could
    // not be read (stepsOver): `visit(sample, info)` is shown the first that could, its sample
    // null when it carries no data.
    void takeOfInstance(eprosima::fastdds::dds::DataReader& reader, eprosima::fastdds::dds::LoanableCollection& data,
                        const eprosima::fastdds::dds::InstanceHandle_t& handle,
                        FunctionRef<void(const void*, const eprosima::fastdds::dds::SampleInfo&)> visit);

    // The index of the first sample that a loaned take (`takeOne`, into `loan`) found that could
    // be read, when it is young enough; none when there was no such sample or the age filter
    // dropped it. The loan is listed for `entity` while it is held; a sample that could not be
    // read goes back at once and the next one is taken, up to as many as waited when the read
    // began. `failure` is the text of a failed take.
    std::optional<std::size_t> handOut(const void* entity, LoanedSamples& loan,
                                       eprosima::fastdds::dds::DataReader& lender, const std::string& failure,
                                       LoanTake takeOne);

    // Gives back the loan of an entity that lend() listed, unless the process's end has left
    // Fast DDS alone by then; a loan that could not be given back stays listed.
    void returnLent(const void* entity, LoanedSamples& loan, eprosima::fastdds::dds::DataReader& lender);

    // A loan that the reader refused to take back: logged and thrown.
    [[noreturn]] void failReturn(eprosima::fastdds::dds::ReturnCode_t rc) const;

    // Whether no loan is out, for the process's end.
    bool noLoansOut();

    // Ends the waits under way: once it returns, made outside a callback, none is left.
    void closeWaits() { waits->close(); }
    // The close at the process's end: waits for the calls of other threads until `deadline` at
    // the longest; whether they have all left.
    bool closeWaitsBy(std::chrono::steady_clock::time_point deadline) { return waits->closeBy(deadline); }
    // Lets the held-back samples go once the subscriber is closed.
    void dropHeld();

    const log4cplus::Logger logger;
    const std::string uri;
    const std::shared_ptr<AgeFilter> age;
    const std::shared_ptr<WaitGate> waits = std::make_shared<WaitGate>();
    const std::shared_ptr<UnreadableDrops> unreadable;
    // Set once the reader is made, from its QoS.
    std::shared_ptr<HeldBackQueue> heldBack;
    // The reader and topic, guarded with the entity state between the operations and close.
    ReaderLife life;

private:
    // How many samples a read that takes one at a time may step over because they could not be
    // read: those that waited when it began (one at least), so that a writer of such samples
    // cannot keep the read going.
    static uint64_t stepsOver(const eprosima::fastdds::dds::DataReader& lender);

    // The loaned entities that hold a loan of the reader, for the process's end.
    std::mutex loansMutex;
    std::set<const void*> lent;
};

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <kiv/dds/detail/ps/AgeFilter.hpp>
#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/SampleBatch.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/TopicEntity.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace dov::kiv::dds::detail::ps {

class SubscriptionReaderListener;
class UnreadableDrops;

// What of the queued DDS subscriber no sample type touches: its own DDS Subscriber and
// DataReader with the reader's listener, the reader's life, the waits of poll and
// readDataEvents, the held-back samples, the judges of unreadable and aged samples, the loans
// handed out, the reads' loops over them and the close. The typed subscriber (DdsSubscriber)
// gives the type support, its sample sequences and the subscription manager, and makes its
// entities from the batches these loops show it, one call per batch.
class DdsSubscriberCore : public TopicEntity {
public:
    using Reader = std::shared_ptr<eprosima::fastdds::dds::DataReader>;
    // The held-back samples of the shell's sample type (a HeldBackSamples), made for the
    // reader's QoS, the subscriber's waits, logger and URI.
    using MakeHeld = FunctionRef<std::shared_ptr<HeldBackQueue>(
        const eprosima::fastdds::dds::DataReaderQos&, std::shared_ptr<WaitGate>, log4cplus::Logger, std::string)>;
    // What the typed shell lets go of beside the reader when the subscriber closes (its
    // subscription manager): `take` takes it under the reader's lock, `end` ends it once the
    // waits under way have ended.
    struct Dispatches {
        FunctionRef<void()> take;
        FunctionRef<void()> end;
    };
    // What a loaned read found: a held-back sample, which the loaned entity is to own, or the
    // index of a sample in the entity's loan; neither when there was none or the age filter
    // dropped it.
    struct Lent {
        std::optional<HeldBackQueue::Held> held;
        std::optional<std::size_t> index;
    };

    ~DdsSubscriberCore() override;

    DdsSubscriberCore(const DdsSubscriberCore&) = delete;
    DdsSubscriberCore& operator=(const DdsSubscriberCore&) = delete;

    // Gives back the loan that lendOne listed, unless the process's end has left Fast DDS alone
    // by then; a loan that could not be given back stays listed.
    void returnLent(LoanedSamples& loan, eprosima::fastdds::dds::DataReader& lender);

    const Reader& dataReader() const;

protected:
    // The entity base (TopicEntity, with the type support of the shell's sample type), the
    // topic, the DDS Subscriber and the reader with its listener, and the held-back samples.
    DdsSubscriberCore(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                      const std::shared_ptr<DomainParticipant>& participant,
                      eprosima::fastdds::dds::TypeSupport typeSupport, MakeHeld makeHeld);

    // Once the typed shell has made what it adds: the subscriber is open.
    void opened();

    // The reader of an open subscriber, shared for the caller's operation: a close on another
    // thread (one waiting for data, for instance) then deletes the reader only when that
    // operation lets it go. Throws as checkState does when the subscriber is not open.
    Reader openReader();

    // Runs `use` under the reader's lock, where no close meets it half-way, with the state
    // checked first when `checked`; for what the shell keeps beside the reader and lets go in
    // Dispatches::take. The lock is taken before the subscription manager's registryMutex
    // (CallbackRegistry) and never while holding it.
    void whileLocked(bool checked, FunctionRef<void()> use);

    // What the subscription manager shares with the reads (SubscriptionManager::ReadSide) and
    // the listener it attaches to the reader.
    const std::shared_ptr<HeldBackQueue>& heldBack() const;
    const std::shared_ptr<UnreadableDrops>& unreadable() const;
    const std::shared_ptr<AgeFilter>& age() const;
    const std::shared_ptr<SubscriptionReaderListener>& listener() const;

    // read: the samples held back first, then the reader's, up to `maxCount` (0: all that wait
    // when it begins), the reader's taken into `data` (an empty sequence of the sample type) a
    // take's worth at a time; `copyOut` is shown each batch and copies out the samples kept.
    void readSamples(std::size_t maxCount, eprosima::fastdds::dds::LoanableCollection& data,
                     FunctionRef<void(SampleBatch&)> copyOut);

    // readInstance: the oldest held-back sample of the instance `lookup()` gives, else the first
    // of the reader that could be read, taken into `data` one at a time; `copyOut` is shown
    // what it finds. An instance of HANDLE_NIL has no sample.
    void readOfInstance(FunctionRef<eprosima::fastdds::dds::InstanceHandle_t()> lookup,
                        eprosima::fastdds::dds::LoanableCollection& data, FunctionRef<void(SampleBatch&)> copyOut);

    // The loaned reads: one sample, of the instance `lookup()` gives when `ofInstance` (none of
    // HANDLE_NIL), else of any instance; the held-back ones first, then the reader's, taken as a
    // loan into the loan of the entity that `lendTo(reader)` makes with the share of the reader,
    // and listed while it is held (returnLent). A sample that could not be read goes back at once
    // and the next one is taken, up to as many as waited when the read began.
    Lent lendOne(FunctionRef<LoanedSamples&(const Reader&)> lendTo, bool ofInstance,
                 FunctionRef<eprosima::fastdds::dds::InstanceHandle_t()> lookup);

    // readDataEvents (readDataEventsOf) and poll (pollReader) over the subscriber's reader,
    // taken into `data`, each as every other operation takes the reader: a close meanwhile does
    // not pull it from under the wait.
    std::size_t readEvents(eprosima::fastdds::dds::LoanableCollection& data,
                           FunctionRef<std::size_t(SampleBatch&)> append, std::size_t limit,
                           const std::chrono::milliseconds& timeout);
    std::size_t pollSamples(eprosima::fastdds::dds::LoanableCollection& data, FunctionRef<bool()> open,
                            FunctionRef<void(SampleBatch&)> serve, std::size_t maxCount,
                            const std::chrono::milliseconds& timeout);

    // Closes an open subscriber: its waits and callbacks first, then the reader and the topic.
    // Once it returns no callback starts; made outside any callback, it has also waited for
    // the polls, data-event reads and dispatches under way on other threads, also when the
    // subscriber was closed already (from a callback that may still be running). Made from a
    // callback, it leaves those to end on their own: each keeps what it uses, the subscriber
    // included. Answers false when the subscriber was closed already. In a forked child it
    // only marks the subscriber closed: the threads and Fast DDS objects are the parent's.
    bool closeNow(const Dispatches& dispatches);

    // A second close is logged while the process runs: once it ends, the loggers may be gone.
    void closeAgain() const;

    // The process's end (DdsEnd): the close that closeNow makes, waiting for other threads
    // until `deadline` at the longest, also when called from a callback that ends the process.
    // A loan still out keeps the reader, as after any close: the application may be reading
    // the sample it shows, which would go with the reader. The end then deletes no participant.
    bool endBy(std::chrono::steady_clock::time_point deadline, const Dispatches& dispatches) noexcept;

private:
    struct Impl;
    const std::unique_ptr<Impl> impl;
};

} // namespace dov::kiv::dds::detail::ps

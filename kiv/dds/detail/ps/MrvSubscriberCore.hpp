#pragma once

#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/TopicEntity.hpp>

#include <fastdds/dds/core/LoanableCollection.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace dov::kiv::dds::detail::ps {

// What of the most-recent-value DDS subscriber no sample type touches: its DDS Subscriber, a
// reader that keeps the latest sample of each instance (KEEP_LAST 1), the delay of a read and
// the close. No listener, no Fast DDS thread ever calls in. The reader's QoS is set here
// whatever profiles the properties name: Fast DDS's defaults (best effort, volatile) but for
// that history, taking writers of either data representation. The typed shell
// (MrvDdsSubscriber) gives the type support and makes the entities of what a read shows it.
class MrvSubscriberCore : public TopicEntity {
public:
    MrvSubscriberCore(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                      const std::shared_ptr<DomainParticipant>& participant,
                      eprosima::fastdds::dds::TypeSupport typeSupport);
    ~MrvSubscriberCore() override;

    MrvSubscriberCore(const MrvSubscriberCore&) = delete;
    MrvSubscriberCore& operator=(const MrvSubscriberCore&) = delete;

    // The process's end (DdsEnd): the close; nothing of the subscriber waits for it.
    bool endAtExit(std::chrono::steady_clock::time_point) noexcept;

protected:
    // A second close is logged while the process runs: once it ends, the loggers may be gone.
    void closeSubscriber();

    // Waits out the whole timeout, then reads the latest sample of every alive instance into
    // `data` (an empty sequence of the sample type), leaving them in the reader
    // (readEachInstance), and shows each to `visit`: null when it carries no data. A close
    // during the wait refuses the read at once.
    void readLatest(const std::chrono::milliseconds& timeout, eprosima::fastdds::dds::LoanableCollection& data,
                    FunctionRef<void(const void*)> visit);

private:
    // Ends the reads waiting out their delay, which then find the subscriber closed, and
    // deletes the reader, then the topic; false when closed already.
    bool closeNow();

    struct State;
    const std::unique_ptr<State> state;
};

} // namespace dov::kiv::dds::detail::ps

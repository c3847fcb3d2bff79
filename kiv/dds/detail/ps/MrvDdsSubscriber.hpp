#pragma once

#include <kiv/dds/detail/ps/ClosableDelay.hpp>
#include <kiv/dds/detail/ps/DataRepresentation.hpp>
#include <kiv/dds/detail/ps/DdsBasePubSub.hpp>
#include <kiv/dds/detail/ps/ReaderLife.hpp>
#include <kiv/dds/detail/ps/ReadUnderWay.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/EndRoster.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The most-recent-value DDS subscriber of one topic of structure T (DDS data entity class ST):
// a reader that keeps the latest sample of each instance (KEEP_LAST 1), read without taking
// whenever the application asks. No listener, no Fast DDS thread ever calls in. The reader's
// QoS is set here whatever profiles the properties name: Fast DDS's defaults (best effort,
// volatile) but for that history, taking writers of either data representation. Made as
// MrvDdsSubscriber, which the end of the process ends.
template <typename T, typename ST>
class MrvDdsSubscriberKind : public dov::kiv::ps::MrvSubscriber<T>, private DdsBasePubSub<T, ST> {
    using Base = DdsBasePubSub<T, ST>;

public:
    using DdsType = typename ST::DdsType;
    using Base::endRoster;

    MrvDdsSubscriberKind(const std::string& uri, const std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>& qos,
                         const dov::kiv::Kiv::Properties& properties,
                         const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant)
        : Base(uri, qos, properties, participant) {
        life.topic = this->createTopic().first;
        subscriber = this->createSubscriber();
        life.reader = makeReader();
        this->m_state = INITIALIZED;
    }

    ~MrvDdsSubscriberKind() override { closeNow(); }

    // The process's end (DdsEnd): the close; nothing of the subscriber waits for it.
    bool endAtExit(std::chrono::steady_clock::time_point) noexcept {
        try {
            closeNow();
            return true;
        } catch (...) {
            return false;
        }
    }

    MrvDdsSubscriberKind(const MrvDdsSubscriberKind&) = delete;
    MrvDdsSubscriberKind& operator=(const MrvDdsSubscriberKind&) = delete;

    // A second close is logged while the process runs: once it ends, the loggers may be gone.
    void close() override {
        if (!closeNow() && Base::mayLog()) {
            LOG4CPLUS_DEBUG(logger, "MrvSubscriber already closed");
        }
    }

    // Waits out the whole timeout, then copies the latest sample of every alive instance,
    // leaving them in the reader (readEachInstance). A close during the wait refuses the read at
    // once.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        openReader();
        dov::kiv::util::checkTimeout(
            timeout, [this] { return "Negative timeout given to Mrv subscriber readMostRecent. Uri:" + this->m_uri; });
        delay.wait(timeout);
        const ReadUnderWay reading(this->m_uri);
        // Closed while this read waited: refused as any read of a closed subscriber.
        auto held = openReader();
        std::vector<std::shared_ptr<T>> result;
        eprosima::fastdds::dds::LoanableSequence<DdsType> data;
        readEachInstance(
            *held, data,
            [&](const void* sample) {
                // A sample without data is shown as the new entity's empty sample.
                auto entity = createDataEntityInternal<T, ST>();
                if (sample != nullptr) {
                    obtainImpl<T, ST>(*entity, logger) = *static_cast<const DdsType*>(sample);
                }
                result.push_back(std::move(entity));
            },
            unreadable, logger, "Read failed for Mrv dds subscriber. Uri:" + this->m_uri,
            "Reader failed to return loaned data back to the middle-layer for Mrv dds subscriber");
        return result;
    }

private:
    std::shared_ptr<eprosima::fastdds::dds::DataReader> makeReader() {
        namespace fdds = eprosima::fastdds::dds;
        std::optional<fdds::DataReaderQos> qos(std::in_place);
        qos->history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        qos->history().depth = 1;
        qos->endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        acceptBothRepresentations(*qos);
        return Base::createReader(subscriber, life.topic, qos, logger,
                                  "Failed to create data reader for Mrv dds subscriber. Uri:" + this->m_uri,
                                  "Failed to delete datareader for Mrv dds subscriber. Uri:" + this->m_uri,
                                  []() noexcept {});
    }

    // The reader of an open subscriber, shared for the caller's read.
    ReaderLife::Reader openReader() {
        return life.open([this] { this->checkState(); });
    }

    // Ends the reads waiting out their delay, which then find the subscriber closed, and
    // deletes the reader, then the topic; false when closed already.
    bool closeNow() {
        const auto remains = life.close(this->m_state);
        if (!remains) {
            return false;
        }
        delay.close();
        return true;
    }

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.dds.subscriber");
    // The judge of the samples that could not be read; a latest sample that could not be read
    // leaves its instance out of the result.
    UnreadableDrops unreadable{logger, this->m_uri};
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> subscriber;
    // The reader and topic, guarded with the entity state between readMostRecent and close.
    ReaderLife life;
    ClosableDelay delay;
};

// The most-recent-value DDS subscriber as it is made: ended by the end of the process.
template <typename T, typename ST>
using MrvDdsSubscriber = util::EndedWithTheProcess<MrvDdsSubscriberKind<T, ST>>;

} // namespace dov::kiv::dds::detail::ps

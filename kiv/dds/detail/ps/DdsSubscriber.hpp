#pragma once

#include <kiv/dds/detail/ps/DataEventReads.hpp>
#include <kiv/dds/detail/ps/DdsBasePubSub.hpp>
#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsLoanedDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsSubscriberCore.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/Poll.hpp>
#include <kiv/dds/detail/ps/ReadUnderWay.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/SubscriptionManager.hpp>

#include <dov/kiv/util/EndRoster.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/ps/LoanedDataEntity.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The queued DDS subscriber of one topic of structure T (DDS data entity class ST): its own
// DDS Subscriber and DataReader, copying, instance and loaned reads with the age filter of its
// Latency and Deadline QoS, and the subscription manager that owns the callback subscriptions.
// While asynchronous or notifier subscriptions exist, the dispatches of the reader listener
// take the samples and holds back those no asynchronous subscription accepted
// (HeldBackSamples); every read serves them before what is still in the reader.
// Lives under shared ownership: the delegator, every subscription handle and every loaned
// entity keep it. A loaned entity also keeps the DataReader (and through it the DDS Subscriber
// and the topic), so that a subscriber closed with loans open deletes its reader only when the
// last loan has gone back. Made as DdsSubscriber, which the end of the process ends.
template <typename T, typename ST>
class DdsSubscriberKind : public dov::kiv::ps::Subscriber<T>,
                          private DdsBasePubSub<T, ST>,
                          public std::enable_shared_from_this<DdsSubscriberKind<T, ST>> {
    using Base = DdsBasePubSub<T, ST>;

public:
    using Base::endRoster;
    using DdsType = typename ST::DdsType;
    using FastDDSDataSeq = eprosima::fastdds::dds::LoanableSequence<DdsType>;
    using Manager = SubscriptionManager<T, ST>;
    using Filter = dov::kiv::ps::DataEventFilter<T>;
    using EventCallback = typename Manager::EventCallback;
    using NotifierCallback = typename Manager::NotifierCallback;
    using Kind = SubscriptionKind;

    using LoanedEntity = DdsLoanedDataEntity<T, ST>;

    DdsSubscriberKind(const std::string& uri, const std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>& qos,
                      const dov::kiv::Kiv::Properties& properties,
                      const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant)
        : Base(uri, qos, properties, participant), core(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber"),
                                                        this->m_uri, this->m_latency, this->m_deadline) {
        core.life.topic = this->createTopic().first;
        createReader();
        auto held =
            std::make_shared<HeldBackSamples<DdsType>>(core.life.reader->get_qos(), core.waits, logger, this->m_uri);
        core.heldBack = held;
        subscriptionManager = std::make_shared<Manager>(this->m_participant, core.life.reader, readerListener,
                                                        typename Manager::ReadSide{held, core.unreadable, core.age});
        this->m_state = INITIALIZED;
        LOG4CPLUS_TRACE(logger, "Subscriber for " << this->m_uri << " created");
    }

    ~DdsSubscriberKind() override { closeNow(); }

    DdsSubscriberKind(const DdsSubscriberKind&) = delete;
    DdsSubscriberKind& operator=(const DdsSubscriberKind&) = delete;

    std::shared_ptr<T> createDataEntity() override {
        openReader();
        return createDataEntityInternal<T, ST>();
    }

    // A second close is logged while the process runs: once it ends, the loggers may be gone.
    void close() override {
        if (!closeNow() && Base::mayLog()) {
            LOG4CPLUS_DEBUG(logger, "Subscriber already closed");
        }
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override {
        const ReadUnderWay reading(this->m_uri);
        auto held = openReader();
        std::vector<std::shared_ptr<T>> result;
        auto early = core.heldBack->take(maxCount);
        for (auto& entry : early) {
            if (core.age->keeps(entry.info)) {
                result.push_back(std::make_shared<ST>(HeldBackSamples<DdsType>::owned(entry)));
            }
        }
        if (maxCount != 0 && early.size() == maxCount) {
            return result;
        }
        takeInBatches<DdsType>(
            *held, maxCount == 0 ? 0 : maxCount - early.size(),
            [&held](FastDDSDataSeq& data, eprosima::fastdds::dds::SampleInfoSeq& infos, int32_t max) {
                return held->take(data, infos, max, eprosima::fastdds::dds::ANY_SAMPLE_STATE,
                                  eprosima::fastdds::dds::ANY_VIEW_STATE, eprosima::fastdds::dds::ANY_INSTANCE_STATE);
            },
            [&](const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
                if (core.age->keeps(info)) {
                    result.push_back(createDataEntityFrom<T, ST>(sample));
                }
            },
            *core.unreadable, logger, "Reader take failed for dds subscriber. Uri:" + this->m_uri, returnFailedText);
        return result;
    }

    std::shared_ptr<T> readInstance(const T& key) override {
        const ReadUnderWay reading(this->m_uri);
        auto held = openReader();
        const auto handle = lookupInstance(key);
        if (handle == eprosima::fastdds::dds::HANDLE_NIL) {
            return nullptr;
        }
        if (auto early = core.heldBack->takeInstance(handle)) {
            return core.age->keeps(early->info) ? std::make_shared<ST>(HeldBackSamples<DdsType>::owned(*early))
                                                : nullptr;
        }
        std::shared_ptr<T> result;
        FastDDSDataSeq data;
        core.takeOfInstance(*held, data, handle,
                            [&](const void* sample, const eprosima::fastdds::dds::SampleInfo& info) {
                                if (!result && core.age->keeps(info)) {
                                    result = createDataEntityFrom<T, ST>(*static_cast<const DdsType*>(sample));
                                }
                            });
        return result;
    }

    bool readInstance(const T& key, T& value) override {
        openReader();
        const auto result = static_cast<dov::kiv::ps::Subscriber<T>&>(*this).readInstance(key);
        if (!result) {
            return false;
        }
        value = *result;
        return true;
    }

    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedRead() override {
        const ReadUnderWay reading(this->m_uri);
        auto held = openReader();
        auto entity = std::make_shared<LoanedEntity>(lender(), held);
        if (auto early = core.heldBack->take(1); !early.empty()) {
            return handOutHeld(std::move(entity), early.front());
        }
        return handOut(
            std::move(entity), *held, "Reader take failed for dds subscriber's loanedRead.",
            [&](eprosima::fastdds::dds::LoanableCollection& data, eprosima::fastdds::dds::SampleInfoSeq& infos) {
                return held->take(data, infos, 1, eprosima::fastdds::dds::ANY_SAMPLE_STATE,
                                  eprosima::fastdds::dds::ANY_VIEW_STATE, eprosima::fastdds::dds::ANY_INSTANCE_STATE);
            });
    }

    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedReadInstance(const T& key) override {
        const ReadUnderWay reading(this->m_uri);
        auto held = openReader();
        auto entity = std::make_shared<LoanedEntity>(lender(), held);
        const auto handle = lookupInstance(key);
        if (handle == eprosima::fastdds::dds::HANDLE_NIL) {
            return nullptr;
        }
        if (auto early = core.heldBack->takeInstance(handle)) {
            return handOutHeld(std::move(entity), *early);
        }
        return handOut(
            std::move(entity), *held, "Reader take failed for dds subscriber's loanedReadInstance.",
            [&](eprosima::fastdds::dds::LoanableCollection& data, eprosima::fastdds::dds::SampleInfoSeq& infos) {
                return DdsSubscriberCore::takeInstance(*held, data, infos, 1, handle);
            });
    }

    std::size_t readDataEvents(const Filter& filter, std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return ps::readDataEvents<T, ST>(core.access(openReader()), filter, events, maxCount, timeout);
    }

    // Keeps the subscriber to its end: a callback may let go of the last other reference.
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        const auto self = this->shared_from_this();
        return ps::poll<T, ST>(
            core.access(openReader()), *this, [this] { return currentManager(); }, maxCount, timeout);
    }

    std::unique_ptr<dov::kiv::ps::Subscription> subscribe(const Filter& filter, EventCallback callback) override {
        return addSubscription(Kind::SYNC, filter, callback);
    }

    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(const Filter& filter, EventCallback callback) override {
        return addSubscription(Kind::ASYNC, filter, callback);
    }

    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(const Filter& filter,
                                                               NotifierCallback callback) override {
        return addSubscription(Kind::NOTIFIER, filter, callback);
    }

    // The instance handle of the key entity's sample, computed by a type support of the topic
    // type of the lookup's own; the reader is not asked.
    eprosima::fastdds::dds::InstanceHandle_t lookupInstance(const T& key) {
        const ST& impl = obtainImpl<T, ST>(key, logger);
        const auto support = std::make_shared<typename ST::DdsPubSubType>();
        eprosima::fastdds::dds::InstanceHandle_t handle;
        if (!support->compute_key(&impl.getDdsSample(), handle, false)) {
            failRead(logger, "Lookup instance key failed code:0");
        }
        return handle;
    }

    // The process's end (DdsEnd): the close that closeNow makes, waiting for other threads
    // until `deadline` at the longest, also when called from a callback that ends the process.
    // A loan still out keeps the reader, as after any close: the application may be reading
    // the sample it shows, which would go with the reader. The end then deletes no participant.
    bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept {
        bool clean = true;
        try {
            std::shared_ptr<Manager> manager;
            auto remains = core.life.close(this->m_state, [&] { manager = std::move(subscriptionManager); });
            clean = core.closeWaitsBy(deadline);
            if (manager) {
                manager->end();
                manager.reset();
            }
            clean = core.noLoansOut() && clean;
            remains.reset();
            core.dropHeld();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Failed to end the subscriber at the process's end. Uri:" << this->m_uri << " "
                                                                                              << e.what());
            clean = false;
        }
        return clean;
    }

    const std::shared_ptr<eprosima::fastdds::dds::DataReader>& dataReader() const { return core.life.reader; }

private:
    // The subscriber's own DDS Subscriber and its DataReader: from the XML profiles when the
    // properties name a profile library, else the reader's QoS in code. The reader's deleter
    // keeps what the DataReader needs until it is deleted: its DDS Subscriber, its topic and
    // its listener, which Fast DDS may still call until then. A reader left to Fast DDS (at the
    // process's end, in a forked child) keeps its listener for good: Fast DDS may still be
    // calling it, also while the end deletes the participant.
    void createReader() {
        subscriber = Base::createSubscriber(
            logger, [](const std::string& profile) { return "Failed to create subscriber with profile:" + profile; },
            "Failed to create subscriber", "Failed to delete a DDS subscriber for dds subscriber");
        readerListener = std::make_shared<typename Manager::Listener>();
        std::optional<std::string> profile;
        if (this->getQosLibraryName() != nullptr) {
            profile = getProfileNameByProfileType(ProfileType::DATA_READER, this->m_properties);
        }
        std::string refused;
        const auto qos = DdsSubscriberCore::readerQos(*subscriber, profile, this->qosDeadlinePeriod(), refused);
        core.life.reader = Base::createReader(
            subscriber, core.life.topic, qos, logger, refused, "Failed to delete a DDS data reader for dds subscriber",
            [listener = readerListener]() mutable noexcept { util::ProcessEnd::keepForGood(std::move(listener)); });
    }

    // The subscriber's core as a loaned entity keeps it: with the whole subscriber.
    std::shared_ptr<DdsSubscriberCore> lender() { return {this->shared_from_this(), &core}; }

    // The reader of an open subscriber, shared for the caller's operation: a close on another
    // thread (one waiting for data, for instance) then deletes the reader only when that
    // operation lets it go. Throws as checkState does when the subscriber is not open.
    ReaderLife::Reader openReader() {
        return core.life.open([this] { this->checkState(); });
    }

    // Registers a subscription with the state checked under the reader's lock: a close on
    // another thread either comes after it, and the registration goes with the manager, or
    // before it, and the call is refused as every call on a closed subscriber.
    template <typename Callback>
    std::unique_ptr<dov::kiv::ps::Subscription> addSubscription(Kind kind, const Filter& filter,
                                                                const Callback& callback) {
        std::unique_ptr<dov::kiv::ps::Subscription> made;
        core.life.whileLocked([&] {
            this->checkState();
            made = subscriptionManager->add(kind, filter, callback, this->shared_from_this());
        });
        return made;
    }

    // The subscription manager, shared for the caller's use; none once the subscriber is closed.
    std::shared_ptr<Manager> currentManager() {
        std::shared_ptr<Manager> current;
        core.life.whileLocked([&] { current = subscriptionManager; });
        return current;
    }

    // Closes an open subscriber: its waits and callbacks first, then the reader and the topic.
    // Once it returns no callback starts; made outside any callback, it has also waited for
    // the polls, data-event reads and dispatches under way on other threads, also when the
    // subscriber was closed already (from a callback that may still be running). Made from a
    // callback, it leaves those to end on their own: each keeps what it uses, the subscriber
    // included. Answers false when the subscriber was closed already. In a forked child it
    // only marks the subscriber closed: the threads and Fast DDS objects are the parent's.
    bool closeNow() {
        if (Base::leftToTheParent()) {
            return this->m_state.exchange(CLOSED) != CLOSED;
        }
        std::shared_ptr<Manager> manager;
        auto remains = core.life.close(this->m_state, [&] { manager = std::move(subscriptionManager); });
        if (!remains) {
            core.closeWaits();
            readerListener->stop();
            return false;
        }
        core.closeWaits();
        if (manager) {
            manager->end();
            manager.reset();
        }
        remains.reset();
        core.dropHeld();
        return true;
    }

    // A loaned entity that owns a held-back sample; none when the age filter drops it.
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> handOutHeld(std::shared_ptr<LoanedEntity> entity,
                                                                   HeldBackQueue::Held& early) {
        if (!core.age->keeps(early.info)) {
            return nullptr;
        }
        entity->holdSample(HeldBackSamples<DdsType>::owned(early));
        return entity;
    }

    // The entity over the first sample that a loaned take (`takeOne`, into the entity's
    // sequences) found that could be read (DdsSubscriberCore::handOut).
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> handOut(std::shared_ptr<LoanedEntity> entity,
                                                               eprosima::fastdds::dds::DataReader& lender,
                                                               const std::string& failure, LoanTake takeOne) {
        const auto index = core.handOut(entity.get(), entity->loan, lender, failure, takeOne);
        if (!index) {
            return nullptr;
        }
        entity->selectSample(*index);
        return entity;
    }

    // Never destroyed: a read may still run while the exit handlers run.
    inline static const std::string& returnFailedText =
        *new std::string("Reader failed to return loaned data back to the middle-layer.");

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.dds.subscriber");
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> subscriber;
    std::shared_ptr<typename Manager::Listener> readerListener;
    // Shared with the operations that use it while a close may run on another thread: a
    // subscription's removal, poll and the dispatches. Its last owner destroys it. Guarded
    // by `life`'s lock, which is taken before the manager's registryMutex (CallbackRegistry)
    // and never while holding it.
    std::shared_ptr<Manager> subscriptionManager;
    // What no sample type touches; declared after the logger, which it is given.
    DdsSubscriberCore core;
};

// The queued DDS subscriber as it is made: ended by the end of the process.
template <typename T, typename ST>
using DdsSubscriber = util::EndedWithTheProcess<DdsSubscriberKind<T, ST>>;

} // namespace dov::kiv::dds::detail::ps

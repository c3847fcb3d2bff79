#pragma once

#include <kiv/dds/detail/binding/Sample.hpp>
#include <kiv/dds/detail/ps/AgeFilter.hpp>
#include <kiv/dds/detail/ps/DataEventReads.hpp>
#include <kiv/dds/detail/ps/DataRepresentation.hpp>
#include <kiv/dds/detail/ps/DdsBasePubSub.hpp>
#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/Poll.hpp>
#include <kiv/dds/detail/ps/ReaderLife.hpp>
#include <kiv/dds/detail/ps/ReadUnderWay.hpp>
#include <kiv/dds/detail/ps/SubscriberRules.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/SubscriptionManager.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>
#include <kiv/dds/detail/ps/WaitGate.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/EndRoster.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>
#include <dov/kiv/dds/detail/Time.hpp>
#include <dov/kiv/ps/LoanedDataEntity.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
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

    // A sample taken as a loan of the reader's buffer and shown without a copy; the loan goes
    // back with close() or, at the latest, when the entity is released.
    class DdsLoanedDataEntity : public dov::kiv::ps::LoanedDataEntity<T> {
    public:
        DdsLoanedDataEntity(std::shared_ptr<DdsSubscriberKind> parent,
                            std::shared_ptr<eprosima::fastdds::dds::DataReader> reader)
            : parentSubscriber(std::move(parent)), reader(std::move(reader)),
              dataView(typename ST::SampleHolder(nullptr, &binding::noOpDeleter<DdsType>)) {}

        // In a forked child the subscriber's loans and their lock are the parent's: the loan is
        // left as it is, and the subscriber with it.
        ~DdsLoanedDataEntity() override {
            if (DdsEnd::forkedChild()) {
                DdsEnd::letGo(parentSubscriber);
                DdsEnd::letGo(reader);
                return;
            }
            if (!closed) {
                try {
                    parentSubscriber->returnLent(*this);
                    closed = true;
                } catch (...) {
                    // failReturn has logged it; a destructor lets nothing escape.
                }
            }
        }

        DdsLoanedDataEntity(const DdsLoanedDataEntity&) = delete;
        DdsLoanedDataEntity& operator=(const DdsLoanedDataEntity&) = delete;

        T& getData() override { return dataView; }

        void close() override {
            if (closed) {
                return;
            }
            parentSubscriber->returnLent(*this);
            closed = true;
        }

        // Gives the loan back to the reader that lent it, when the entity holds one.
        void returnHeldLoan() {
            const auto rc = loan.giveBack(*reader);
            if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                parentSubscriber->failReturn(rc);
            }
        }

        // Shows a sample that the entity owns instead of a loan: one the reader listener held back.
        void holdSample(typename ST::SampleHolder sample) { dataView = ST(std::move(sample)); }

        void selectSample(std::size_t index) {
            if (index >= loan.size()) {
                throw std::out_of_range("loaned sample index out of range");
            }
            dataView = ST(typename ST::SampleHolder(&loan.sample(index), &binding::noOpDeleter<DdsType>));
        }

        LoanedSamples<DdsType> loan;

    private:
        std::shared_ptr<DdsSubscriberKind> parentSubscriber;
        // Declared after the parent so that it goes first: the reader's deleter may be the one
        // that deletes the DataReader of a subscriber closed while this loan was open.
        std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
        ST dataView;
        bool closed = false;
    };

    DdsSubscriberKind(const std::string& uri, const std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>& qos,
                      const dov::kiv::Kiv::Properties& properties,
                      const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant)
        : Base(uri, qos, properties, participant) {
        life.topic = this->createTopic().first;
        createReader();
        heldBack = std::make_shared<HeldBackSamples<DdsType>>(life.reader->get_qos(), waits, logger, this->m_uri);
        subscriptionManager = std::make_shared<Manager>(this->m_participant, life.reader, readerListener,
                                                        typename Manager::ReadSide{heldBack, unreadable, age});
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
        auto early = heldBack->take(maxCount);
        for (auto& entry : early) {
            if (age->keeps(entry.info)) {
                result.push_back(std::make_shared<ST>(std::move(entry.sample)));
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
                if (age->keeps(info)) {
                    result.push_back(createDataEntityFrom<T, ST>(sample));
                }
            },
            *unreadable, logger, "Reader take failed for dds subscriber. Uri:" + this->m_uri, returnFailedText);
        return result;
    }

    std::shared_ptr<T> readInstance(const T& key) override {
        const ReadUnderWay reading(this->m_uri);
        auto held = openReader();
        const auto handle = lookupInstance(key);
        if (handle == eprosima::fastdds::dds::HANDLE_NIL) {
            return nullptr;
        }
        if (auto early = heldBack->takeInstance(handle)) {
            return age->keeps(early->info) ? std::make_shared<ST>(std::move(early->sample)) : nullptr;
        }
        std::shared_ptr<T> result;
        // One sample a take; one that could not be read is stepped over.
        for (uint64_t steps = stepsOver(*held); steps > 0; --steps) {
            bool seen = false;
            const std::size_t taken = takeInBatches<DdsType>(
                *held, 1,
                [&](FastDDSDataSeq& data, eprosima::fastdds::dds::SampleInfoSeq& infos, int32_t max) {
                    return takeInstance(*held, data, infos, max, handle);
                },
                [&](const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
                    seen = true;
                    if (!result && age->keeps(info)) {
                        result = createDataEntityFrom<T, ST>(sample);
                    }
                },
                *unreadable, logger, "Reader take failed for dds subscriber's readInstance. Uri:" + this->m_uri,
                returnFailedText);
            if (seen || taken == 0) {
                break;
            }
        }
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
        auto entity = std::make_shared<DdsLoanedDataEntity>(this->shared_from_this(), held);
        if (auto early = heldBack->take(1); !early.empty()) {
            return handOutHeld(std::move(entity), early.front());
        }
        return handOut(std::move(entity), *held, "Reader take failed for dds subscriber's loanedRead.",
                       [&](FastDDSDataSeq& data, eprosima::fastdds::dds::SampleInfoSeq& infos) {
                           return held->take(data, infos, 1, eprosima::fastdds::dds::ANY_SAMPLE_STATE,
                                             eprosima::fastdds::dds::ANY_VIEW_STATE,
                                             eprosima::fastdds::dds::ANY_INSTANCE_STATE);
                       });
    }

    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedReadInstance(const T& key) override {
        const ReadUnderWay reading(this->m_uri);
        auto held = openReader();
        auto entity = std::make_shared<DdsLoanedDataEntity>(this->shared_from_this(), held);
        const auto handle = lookupInstance(key);
        if (handle == eprosima::fastdds::dds::HANDLE_NIL) {
            return nullptr;
        }
        if (auto early = heldBack->takeInstance(handle)) {
            return handOutHeld(std::move(entity), *early);
        }
        return handOut(std::move(entity), *held, "Reader take failed for dds subscriber's loanedReadInstance.",
                       [&](FastDDSDataSeq& data, eprosima::fastdds::dds::SampleInfoSeq& infos) {
                           return takeInstance(*held, data, infos, 1, handle);
                       });
    }

    std::size_t readDataEvents(const Filter& filter, std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return ps::readDataEvents<T, ST>(waitAccess(), filter, events, maxCount, timeout);
    }

    // Keeps the subscriber to its end: a callback may let go of the last other reference.
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        const auto self = this->shared_from_this();
        return ps::poll<T, ST>(waitAccess(), [this] { return currentManager(); }, maxCount, timeout);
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

    // A loan that the reader refused to take back: logged and thrown.
    [[noreturn]] void failReturn(eprosima::fastdds::dds::ReturnCode_t rc) {
        failRead(logger, "Failed to return loan back to middle-layer. Uri:" + this->m_uri + " code:" + std::to_string(rc));
    }

    // Gives back the loan of an entity that lent() listed, unless the process's end has left
    // Fast DDS alone by then; a loan that could not be given back stays listed.
    void returnLent(DdsLoanedDataEntity& entity) {
        const std::lock_guard<std::mutex> lock(loansMutex);
        const auto found = lent.find(&entity);
        if (found == lent.end()) {
            return;
        }
        if (!DdsEnd::leaveFastDds()) {
            entity.returnHeldLoan();
        }
        lent.erase(found);
    }

    // The process's end (DdsEnd): the close that closeNow makes, waiting for other threads
    // until `deadline` at the longest, also when called from a callback that ends the process.
    // A loan still out keeps the reader, as after any close: the application may be reading
    // the sample it shows, which would go with the reader. The end then deletes no participant.
    bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept {
        bool clean = true;
        try {
            std::shared_ptr<Manager> manager;
            auto remains = life.close(this->m_state, [&] { manager = std::move(subscriptionManager); });
            clean = waits->closeBy(deadline);
            if (manager) {
                manager->end();
                manager.reset();
            }
            {
                const std::lock_guard<std::mutex> lock(loansMutex);
                clean = lent.empty() && clean;
            }
            remains.reset();
            if (heldBack) {
                heldBack->clear();
            }
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Failed to end the subscriber at the process's end. Uri:" << this->m_uri << " "
                                                                                              << e.what());
            clean = false;
        }
        return clean;
    }

    const std::shared_ptr<eprosima::fastdds::dds::DataReader>& dataReader() const { return life.reader; }

private:
    // What readDataEvents and poll use of the subscriber, with a share of the reader taken as
    // every other operation takes it: a close meanwhile does not pull it from under the wait.
    AccessOf<T, ST> waitAccess() {
        return AccessOf<T, ST>{openReader(), this, age, this->m_uri, logger, waits, heldBack, unreadable};
    }

    // The subscriber's own DDS Subscriber and its DataReader: from the XML profiles when the
    // properties name a profile library, else the reader's QoS in code. The reader's deleter
    // keeps what the DataReader needs until it is deleted: its DDS Subscriber, its topic and
    // its listener, which Fast DDS may still call until then. A reader left to Fast DDS (at the
    // process's end, in a forked child) keeps its listener for good: Fast DDS may still be
    // calling it, also while the end deletes the participant.
    void createReader() {
        namespace fdds = eprosima::fastdds::dds;
        subscriber = Base::createSubscriber(
            logger, [](const std::string& profile) { return "Failed to create subscriber with profile:" + profile; },
            "Failed to create subscriber", "Failed to delete a DDS subscriber for dds subscriber");
        readerListener = std::make_shared<typename Manager::Listener>();
        std::optional<fdds::DataReaderQos> qos;
        std::string refused;
        if (this->getQosLibraryName() != nullptr) {
            // The profile's QoS is read rather than created from, so that the representations,
            // which Fast DDS's XML cannot express, go on top of it.
            const auto name = getProfileNameByProfileType(ProfileType::DATA_READER, this->m_properties);
            fdds::DataReaderQos fromProfile;
            if (subscriber->get_datareader_qos_from_profile(name, fromProfile) == fdds::RETCODE_OK) {
                qos = fromProfile;
            }
            refused = "Failed to create reader with profile:" + name;
        } else {
            qos.emplace();
            qos->history().kind = fdds::KEEP_ALL_HISTORY_QOS;
            qos->history().depth = 1000;
            qos->endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
            if (const auto period = this->qosDeadlinePeriod()) {
                qos->deadline().period = *period;
            }
            refused = "Failed to create reader";
        }
        if (qos) {
            acceptBothRepresentations(*qos);
        }
        life.reader = Base::createReader(subscriber, life.topic, qos, logger, refused,
                                         "Failed to delete a DDS data reader for dds subscriber",
                                         [listener = readerListener]() mutable noexcept {
                                             util::ProcessEnd::keepForGood(std::move(listener));
                                         });
    }

    // The reader of an open subscriber, shared for the caller's operation: a close on another
    // thread (one waiting for data, for instance) then deletes the reader only when that
    // operation lets it go. Throws as checkState does when the subscriber is not open.
    ReaderLife::Reader openReader() {
        return life.open([this] { this->checkState(); });
    }

    // Registers a subscription with the state checked under the reader's lock: a close on
    // another thread either comes after it, and the registration goes with the manager, or
    // before it, and the call is refused as every call on a closed subscriber.
    template <typename Callback>
    std::unique_ptr<dov::kiv::ps::Subscription> addSubscription(Kind kind, const Filter& filter,
                                                                const Callback& callback) {
        std::unique_ptr<dov::kiv::ps::Subscription> made;
        life.whileLocked([&] {
            this->checkState();
            made = subscriptionManager->add(kind, filter, callback, this->shared_from_this());
        });
        return made;
    }

    // The subscription manager, shared for the caller's use; none once the subscriber is closed.
    std::shared_ptr<Manager> currentManager() {
        std::shared_ptr<Manager> current;
        life.whileLocked([&] { current = subscriptionManager; });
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
        auto remains = life.close(this->m_state, [&] { manager = std::move(subscriptionManager); });
        if (!remains) {
            waits->close();
            readerListener->stop();
            return false;
        }
        waits->close();
        if (manager) {
            manager->end();
            manager.reset();
        }
        remains.reset();
        if (heldBack) {
            heldBack->clear();
        }
        return true;
    }

    // Lists a loaned entity whose take left a loan with it, for the process's end.
    void lend(DdsLoanedDataEntity& entity) {
        const std::lock_guard<std::mutex> lock(loansMutex);
        lent.insert(&entity);
    }

    // A loaned entity that owns a held-back sample; none when the age filter drops it.
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> handOutHeld(std::shared_ptr<DdsLoanedDataEntity> entity,
                                                                   typename HeldBackSamples<DdsType>::Held& early) {
        if (!age->keeps(early.info)) {
            return nullptr;
        }
        entity->holdSample(std::move(early.sample));
        return entity;
    }

    // The entity over the first sample that a loaned take (`takeOne`, into the entity's
    // sequences) found that could be read, when it is young enough; none when there was no such
    // sample or the age filter dropped it. A sample that could not be read goes back at once and
    // the next one is taken, up to as many as waited when the read began.
    template <typename TakeOne>
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> handOut(std::shared_ptr<DdsLoanedDataEntity> entity,
                                                               eprosima::fastdds::dds::DataReader& lender,
                                                               const std::string& failure, TakeOne&& takeOne) {
        for (uint64_t steps = stepsOver(lender); steps > 0; --steps) {
            const auto rc = entity->loan.take(takeOne, *unreadable);
            lend(*entity);
            if (rc == eprosima::fastdds::dds::RETCODE_NO_DATA) {
                return nullptr;
            }
            if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                failRead(logger, failure + " Uri:" + this->m_uri + " code:" + std::to_string(rc));
            }
            for (std::size_t i = 0; i < entity->loan.size(); ++i) {
                if (!entity->loan.readable(i)) {
                    continue;
                }
                if (!age->keeps(entity->loan.info(i))) {
                    return nullptr;
                }
                entity->selectSample(i);
                return entity;
            }
            returnLent(*entity);
            if (DdsEnd::leaveFastDds()) {
                break;
            }
        }
        return nullptr;
    }

    // Takes up to `max` samples of one instance, in any state. An instance the reader does not
    // know (none of its samples has arrived, or it has gone from the reader's history) has no
    // sample to take: Fast DDS refuses its handle as a bad parameter, and the take answers
    // no data, as for a known instance with nothing waiting.
    static eprosima::fastdds::dds::ReturnCode_t takeInstance(eprosima::fastdds::dds::DataReader& reader,
                                                             FastDDSDataSeq& data,
                                                             eprosima::fastdds::dds::SampleInfoSeq& infos, int32_t max,
                                                             const eprosima::fastdds::dds::InstanceHandle_t& handle) {
        const auto rc = reader.take_instance(data, infos, max, handle, eprosima::fastdds::dds::ANY_SAMPLE_STATE,
                                             eprosima::fastdds::dds::ANY_VIEW_STATE,
                                             eprosima::fastdds::dds::ANY_INSTANCE_STATE);
        return rc == eprosima::fastdds::dds::RETCODE_BAD_PARAMETER ? eprosima::fastdds::dds::RETCODE_NO_DATA : rc;
    }

    // How many samples a read that takes one at a time may step over because they could not be
    // read: those that waited when it began (one at least), so that a writer of such samples
    // cannot keep the read going.
    static uint64_t stepsOver(const eprosima::fastdds::dds::DataReader& lender) {
        return std::max<uint64_t>(1, lender.get_unread_count());
    }

    // Never destroyed: a read may still run while the exit handlers run.
    inline static const std::string& returnFailedText =
        *new std::string("Reader failed to return loaned data back to the middle-layer.");

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.dds.subscriber");
    const std::shared_ptr<AgeFilter> age =
        std::make_shared<AgeFilter>(this->m_latency, this->m_deadline, logger, this->m_uri);
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> subscriber;
    std::shared_ptr<typename Manager::Listener> readerListener;
    // Shared with the operations that use it while a close may run on another thread: a
    // subscription's removal, poll and the dispatches. Its last owner destroys it. Guarded
    // by `life`'s lock, which is taken before the manager's registryMutex (CallbackRegistry)
    // and never while holding it.
    std::shared_ptr<Manager> subscriptionManager;
    // The reader and topic, guarded with the entity state between the operations and close.
    ReaderLife life;
    std::shared_ptr<WaitGate> waits = std::make_shared<WaitGate>();
    std::shared_ptr<HeldBackSamples<DdsType>> heldBack;
    const std::shared_ptr<UnreadableDrops> unreadable = std::make_shared<UnreadableDrops>(logger, this->m_uri);
    // The loaned entities that hold a loan of the reader, for the process's end.
    std::mutex loansMutex;
    std::set<DdsLoanedDataEntity*> lent;
};

// The queued DDS subscriber as it is made: ended by the end of the process.
template <typename T, typename ST>
using DdsSubscriber = util::EndedWithTheProcess<DdsSubscriberKind<T, ST>>;

} // namespace dov::kiv::dds::detail::ps

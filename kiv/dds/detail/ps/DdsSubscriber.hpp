#pragma once

#include <kiv/dds/detail/ps/DataEventReads.hpp>
#include <kiv/dds/detail/ps/DdsBasePubSub.hpp>
#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsLoanedDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsSubscriberCore.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/Poll.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/SubscriptionManager.hpp>

#include <dov/kiv/util/EndRoster.hpp>
#include <dov/kiv/ps/LoanedDataEntity.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <log4cplus/logger.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The queued DDS subscriber of one topic of structure T (DDS data entity class ST): the
// compiled DdsSubscriberCore, which holds its own DDS Subscriber and DataReader and makes the
// copying, instance and loaned reads with the age filter of its Latency and Deadline QoS, with
// what touches the sample type: its type support, its sample sequences, the entities made of
// what the reads find and the subscription manager that owns the callback subscriptions.
// While asynchronous or notifier subscriptions exist, the dispatches of the reader listener
// take the samples and holds back those no asynchronous subscription accepted
// (HeldBackSamples); every read serves them before what is still in the reader.
// Lives under shared ownership: the delegator, every subscription handle and every loaned
// entity keep it. A loaned entity also keeps the DataReader (and through it the DDS Subscriber
// and the topic), so that a subscriber closed with loans open deletes its reader only when the
// last loan has gone back. Made as DdsSubscriber, which the end of the process ends.
template <typename T, typename ST>
class DdsSubscriberKind : public dov::kiv::ps::Subscriber<T>,
                          private DdsSubscriberCore,
                          public std::enable_shared_from_this<DdsSubscriberKind<T, ST>> {
public:
    using DdsSubscriberCore::dataReader;
    using DdsSubscriberCore::endRoster;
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
        : DdsSubscriberCore(uri, qos, properties, participant,
                            eprosima::fastdds::dds::TypeSupport(new typename ST::DdsPubSubType()),
                            [](const eprosima::fastdds::dds::DataReaderQos& readerQos, std::shared_ptr<WaitGate> waits,
                               log4cplus::Logger heldLogger, std::string heldUri) -> std::shared_ptr<HeldBackQueue> {
                                return std::make_shared<HeldBackSamples<DdsType>>(
                                    readerQos, std::move(waits), std::move(heldLogger), std::move(heldUri));
                            }) {
        subscriptionManager = std::make_shared<Manager>(
            this->m_participant, dataReader(), listener(),
            typename Manager::ReadSide{std::static_pointer_cast<HeldBackSamples<DdsType>>(heldBack()), unreadable(),
                                       age()});
        opened();
    }

    ~DdsSubscriberKind() override { closeNow(); }

    DdsSubscriberKind(const DdsSubscriberKind&) = delete;
    DdsSubscriberKind& operator=(const DdsSubscriberKind&) = delete;

    std::shared_ptr<T> createDataEntity() override {
        openReader();
        return createDataEntityInternal<T, ST>();
    }

    void close() override {
        if (!closeNow()) {
            closeAgain();
        }
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override {
        std::vector<std::shared_ptr<T>> result;
        FastDDSDataSeq data;
        readSamples(maxCount, data, [&result](SampleBatch& batch) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (batch.kept(i)) {
                    result.push_back(entityOf<T, ST>(batch, i));
                }
            }
        });
        return result;
    }

    std::shared_ptr<T> readInstance(const T& key) override {
        std::shared_ptr<T> result;
        FastDDSDataSeq data;
        readOfInstance([&] { return lookupInstance(key); }, data,
                       [&result](SampleBatch& batch) {
                           for (std::size_t i = 0; i < batch.size() && !result; ++i) {
                               if (batch.kept(i)) {
                                   result = entityOf<T, ST>(batch, i);
                               }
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

    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedRead() override { return lend(nullptr); }

    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> loanedReadInstance(const T& key) override { return lend(&key); }

    std::size_t readDataEvents(const Filter& filter, std::vector<std::shared_ptr<dov::kiv::ps::DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        FastDDSDataSeq data;
        return readEvents(
            data, [&](SampleBatch& batch) { return appendEvents<T, ST>(filter, events, batch); }, maxCount, timeout);
    }

    // Keeps the subscriber to its end: a callback may let go of the last other reference. The
    // manager is taken once the call is inside the subscriber's wait gate (none when the
    // subscriber is closed) and kept to the call's end, since a callback that closes the
    // subscriber does not wait for the call.
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        const auto self = this->shared_from_this();
        std::shared_ptr<Manager> manager;
        FastDDSDataSeq data;
        return pollSamples(
            data,
            [&] {
                manager = currentManager();
                return manager != nullptr;
            },
            [&](SampleBatch& batch) { serveBatch<T, ST>(*this, *manager, batch); }, maxCount, timeout);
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

    // The process's end (DdsEnd): DdsSubscriberCore::endBy.
    bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept {
        return withDispatches([&](const Dispatches& dispatches) { return endBy(deadline, dispatches); });
    }

private:
    // The subscriber's core as a loaned entity keeps it: with the whole subscriber.
    std::shared_ptr<DdsSubscriberCore> lender() { return {this->shared_from_this(), this}; }

    // A loaned entity over one sample (DdsSubscriberCore::lendOne): of the instance of `key`,
    // of any instance without one; none when there was no sample or the age filter dropped it.
    std::shared_ptr<dov::kiv::ps::LoanedDataEntity<T>> lend(const T* key) {
        std::shared_ptr<LoanedEntity> entity;
        auto lent = lendOne(
            [&](const Reader& reader) -> LoanedSamples& {
                entity = std::make_shared<LoanedEntity>(lender(), reader);
                return entity->loan;
            },
            key != nullptr, [&] { return lookupInstance(*key); });
        if (lent.held) {
            entity->holdSample(HeldBackSamples<DdsType>::owned(*lent.held));
            return entity;
        }
        if (lent.index) {
            entity->selectSample(*lent.index);
            return entity;
        }
        return nullptr;
    }

    // Registers a subscription with the state checked under the reader's lock: a close on
    // another thread either comes after it, and the registration goes with the manager, or
    // before it, and the call is refused as every call on a closed subscriber.
    template <typename Callback>
    std::unique_ptr<dov::kiv::ps::Subscription> addSubscription(Kind kind, const Filter& filter,
                                                                const Callback& callback) {
        std::unique_ptr<dov::kiv::ps::Subscription> made;
        whileLocked(true, [&] { made = subscriptionManager->add(kind, filter, callback, this->shared_from_this()); });
        return made;
    }

    // The subscription manager, shared for the caller's use; none once the subscriber is closed.
    std::shared_ptr<Manager> currentManager() {
        std::shared_ptr<Manager> current;
        whileLocked(false, [&] { current = subscriptionManager; });
        return current;
    }

    // Runs `close` (DdsSubscriberCore::closeNow or endBy) with the manager's share of the
    // close: taken under the reader's lock, ended once the waits have ended.
    template <typename Close>
    bool withDispatches(Close&& close) {
        std::shared_ptr<Manager> manager;
        const auto take = [this, &manager] { manager = std::move(subscriptionManager); };
        const auto end = [&manager] {
            if (manager) {
                manager->end();
                manager.reset();
            }
        };
        return close(Dispatches{take, end});
    }

    // DdsSubscriberCore::closeNow; false when the subscriber was closed already.
    bool closeNow() {
        return withDispatches([this](const Dispatches& dispatches) { return DdsSubscriberCore::closeNow(dispatches); });
    }

    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.dds.subscriber");
    // Shared with the operations that use it while a close may run on another thread: a
    // subscription's removal, poll and the dispatches. Its last owner destroys it. Guarded
    // by the reader's lock (DdsSubscriberCore::whileLocked).
    std::shared_ptr<Manager> subscriptionManager;
};

// The queued DDS subscriber as it is made: ended by the end of the process.
template <typename T, typename ST>
using DdsSubscriber = util::EndedWithTheProcess<DdsSubscriberKind<T, ST>>;

} // namespace dov::kiv::dds::detail::ps

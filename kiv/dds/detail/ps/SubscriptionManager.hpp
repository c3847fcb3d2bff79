#pragma once

#include <kiv/dds/detail/ps/AgeFilter.hpp>
#include <kiv/dds/detail/ps/CallbackScope.hpp>
#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/SubscriptionReaderListener.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/SubscriberRules.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>
#include <kiv/ps/FilterIntersection.hpp>

#include <dov/kiv/dds/detail/ProcessEnd.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The kinds of callback subscription: polled, asynchronous, asynchronous notifier.
enum class SubscriptionKind { SYNC, ASYNC, NOTIFIER };

// How many threads run a registration's callback now, and whether it has been removed; guarded
// by the manager's registryMutex.
struct CallbackUse {
    int running = 0;
    bool removed = false;
};

// One registration: its filter and its callback.
template <typename T, typename Callback>
struct Registration : CallbackUse {
    Registration(std::string id, dov::kiv::ps::DataEventFilter<T> filter, Callback callback)
        : id(std::move(id)), filter(std::move(filter)), callback(std::move(callback)) {}

    const std::string id;
    const dov::kiv::ps::DataEventFilter<T> filter;
    const Callback callback;
};

// The callback subscriptions of one DDS subscriber. Asynchronous and notifier callbacks run on
// the process's dispatch pool, one after the other for each subscriber, synchronous ones in the
// subscriber's poll. No lock of the binding but poll's syncMutex is held while a callback runs:
// the registrations live in maps guarded by registryMutex alone, a dispatch works on a snapshot
// of them, and each callback starts only if its registration is still there and the subscriber
// not closed, tested under that mutex at the start. A handle's close (or the subscriber's)
// therefore returns with no callback of it starting afterwards; made outside any callback, it
// also waits for the ones running on other threads. The locks are tabled at the top of
// SubscriptionReaderListener.hpp, the states of a subscriber's dispatches in DispatchPool.hpp.
//
// The listener's dispatch takes every sample that arrived: the asynchronous subscriptions get
// the samples their filters accept, the subscriber holds back the rest for its own reads
// (HeldBackSamples), and then the notifiers are told of what it holds. No sample is read
// without being taken, so nothing the notifiers look at is hidden from the asynchronous
// subscriptions or from the waits of poll and readDataEvents.
template <typename T, typename ST>
class SubscriptionManager : public DispatchTarget, public std::enable_shared_from_this<SubscriptionManager<T, ST>> {
public:
    using DdsType = typename ST::DdsType;
    using EventCallback = std::function<void(dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&)>;
    using NotifierCallback = std::function<void(dov::kiv::ps::Subscriber<T>&)>;
    using Listener = SubscriptionReaderListener;
    using SubscriptionInfo = Registration<T, EventCallback>;
    using NotifierSubscriptionInfo = Registration<T, NotifierCallback>;
    template <typename Info>
    using Registry = std::map<std::string, std::shared_ptr<Info>>;

    // What a dispatch shares with the subscriber's reads: where the samples no asynchronous
    // subscription took are held back, the judge of the samples that could not be read, and
    // the age rule.
    struct ReadSide {
        std::shared_ptr<HeldBackSamples<DdsType>> held;
        std::shared_ptr<UnreadableDrops> unreadable;
        std::shared_ptr<AgeFilter> age;
    };

    // Attaches the listener to the reader; the listener may be called from then on.
    SubscriptionManager(const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                        const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                        const std::shared_ptr<Listener>& listener, ReadSide readSide)
        : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")), participant(participant), reader(reader),
          readerListener(listener), readSide(std::move(readSide)) {
        const auto rc = reader->set_listener(readerListener.get());
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            const std::string message = "Failed to attach a listener to the DDS reader code:" + std::to_string(rc);
            LOG4CPLUS_ERROR(logger, message);
            throw std::runtime_error(message);
        }
    }

    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    ~SubscriptionManager() override = default;

    // The subscriber's close: no callback starts once it returns, the reader no longer calls
    // the listener, and its dispatches have ended or, when the close comes from a callback,
    // will end as soon as its dispatch under way has.
    void end() noexcept {
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            ended = true;
        }
        // As a deletion: the process's end deletes the participant only after it, and once the
        // end has left Fast DDS alone the reader keeps its listener, which outlives it.
        {
            const ProcessEnd::Deleting detaching;
            if (detaching.allowed()) {
                const auto rc = reader->set_listener(nullptr, eprosima::fastdds::dds::StatusMask::none());
                if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                    LOG4CPLUS_ERROR(logger, "errMsg:Failed to set listener to none code:" << rc);
                }
            }
        }
        readerListener->stop();
    }

    // Registers a subscription of `kind` (with a NotifierCallback for NOTIFIER, an EventCallback
    // for the others), unless its filter may overlap one already registered of any kind, and
    // returns its handle, which keeps `subscriber`: the subscriber every callback receives.
    template <typename Callback>
    std::unique_ptr<dov::kiv::ps::Subscription> add(SubscriptionKind kind,
                                                    const dov::kiv::ps::DataEventFilter<T>& filter,
                                                    const Callback& callback,
                                                    std::shared_ptr<dov::kiv::ps::Subscriber<T>> subscriber);

    // Removes a registration: none of its callbacks starts once this returns. Made outside any
    // callback, it also waits for its callbacks that run on other threads.
    void remove(SubscriptionKind kind, const std::string& id) {
        std::unique_lock<std::mutex> lock(registryMutex);
        std::shared_ptr<CallbackUse> removed;
        const auto take = [&id, &removed](auto& registry) {
            const auto found = registry.find(id);
            if (found != registry.end()) {
                removed = found->second;
                registry.erase(found);
            }
        };
        if (kind == SubscriptionKind::SYNC) {
            take(syncSubscriptions);
        } else if (kind == SubscriptionKind::ASYNC) {
            take(asyncSubscriptions);
        } else {
            take(notifierSubscriptions);
        }
        if (!removed) {
            return;
        }
        ++generation;
        removed->removed = true;
        if (!CallbackScope::inside()) {
            ProcessEnd::wait(callbackEnded, lock, [&removed] { return removed->running == 0; });
        }
    }

    // Waits for the callbacks of a registration that run on other threads, unless called from
    // a callback: what a close outside callbacks does when the registration was removed (or
    // the subscriber closed) before, by a callback that may still be running.
    void awaitCallbacks(const CallbackUse& use) {
        if (CallbackScope::inside()) {
            return;
        }
        std::unique_lock<std::mutex> lock(registryMutex);
        ProcessEnd::wait(callbackEnded, lock, [&use] { return use.running == 0; });
    }

    // The data-available notice, on a worker of the dispatch pool: the asynchronous
    // subscriptions first, then the notifiers. Without either, nothing is taken: the samples
    // wait in the reader.
    void onDataAvailable() override {
        std::weak_ptr<dov::kiv::ps::Subscriber<T>> subscriber;
        bool notifiers = false;
        {
            std::lock_guard<std::mutex> registry(registryMutex);
            if (ended || (notifierSubscriptions.empty() && asyncSubscriptions.empty())) {
                return;
            }
            subscriber = owner;
            notifiers = !notifierSubscriptions.empty();
        }
        if (subscriber.expired()) {
            return;
        }
        dispatchToListeners(subscriber);
        if (notifiers) {
            dispatchToNotifiers(subscriber);
        }
    }

    // Runs `serve` with the synchronous registrations as they stand, holding syncMutex, so that
    // the batches of several polling threads come one after the other.
    template <typename Serve>
    void serveSync(Serve&& serve) {
        const std::lock_guard<std::recursive_mutex> batch(syncMutex);
        serve(snapshot(syncSubscriptions));
    }

    // Runs `call` as the callback of a registration of a snapshot, unless the registration has
    // been removed or the subscriber closed meanwhile; whether it ran. What `call` throws
    // passes through.
    template <typename Info, typename Call>
    bool runCallback(Info& registration, Call&& call) {
        const ProcessEnd::Busy underWay;
        if (!underWay.started()) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            if (ended || registration.removed) {
                return false;
            }
            ++registration.running;
        }
        struct Finish {
            SubscriptionManager& manager;
            CallbackUse& use;
            ~Finish() {
                std::lock_guard<std::mutex> lock(manager.registryMutex);
                if (--use.running == 0) {
                    manager.callbackEnded.notify_all();
                }
            }
        } finish{*this, registration};
        const CallbackScope scope;
        call();
        return true;
    }

private:
    // What a dispatch uses of its subscriber: the subscriber itself is taken for each callback
    // only, which receives it. A callback may close it or let go of the last reference to it,
    // and an application that lets go of it between callbacks sees it torn down on its own
    // thread.
    using Served = std::weak_ptr<dov::kiv::ps::Subscriber<T>>;

    // Whether the filter may overlap one of a registration of any kind. The caller holds the
    // registry lock.
    void ensureUniqueFilter(const dov::kiv::ps::DataEventFilter<T>& filter) const {
        const auto intersects = [&filter](const dov::kiv::ps::DataEventFilter<T>& other) {
            return dov::kiv::ps::detail::filtersIntersect(filter, other);
        };
        bool found = false;
        for (const auto& [id, info] : asyncSubscriptions) {
            found = found || intersects(info->filter);
        }
        for (const auto& [id, info] : notifierSubscriptions) {
            found = found || intersects(info->filter);
        }
        for (const auto& [id, info] : syncSubscriptions) {
            found = found || intersects(info->filter);
        }
        if (found) {
            LOG4CPLUS_ERROR(logger, "Filter intersects with an already registered subscription");
            throw std::runtime_error("Filter intersects with an already registered subscription");
        }
    }

    void dispatchToListeners(const Served& served);
    bool deliver(const Served& served, const std::vector<std::shared_ptr<SubscriptionInfo>>& targets,
                 const eprosima::fastdds::dds::SampleInfo& info, const std::shared_ptr<T>& view);
    void dispatchToNotifiers(const Served& served);

    // The registrations of one kind as they stand, for a dispatch to work on.
    template <typename Info>
    std::vector<std::shared_ptr<Info>> snapshot(const Registry<Info>& subscriptions) const {
        std::lock_guard<std::mutex> lock(registryMutex);
        return listed(subscriptions);
    }

    // Brings a dispatch's snapshot up to date when registrations came or went since it was
    // made (`known` is the generation it was made at), so that a sample taken after a
    // registration reaches it; false once the subscriber is closed.
    template <typename Info>
    bool refresh(std::vector<std::shared_ptr<Info>>& targets, uint64_t& known, const Registry<Info>& subscriptions) const {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (ended) {
            return false;
        }
        if (known != generation) {
            targets = listed(subscriptions);
            known = generation;
        }
        return true;
    }

    // runCallback for a dispatch: what the callback throws is logged as `what`'s
    // failure, and delivery goes on.
    template <typename Info, typename Call>
    bool runLogged(Info& registration, const char* what, Call&& call) {
        try {
            return runCallback(registration, std::forward<Call>(call));
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, what << " failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger, what << " failed with an unknown exception");
        }
        return true;
    }

    // The caller holds the registry lock.
    template <typename Info>
    static std::vector<std::shared_ptr<Info>> listed(const Registry<Info>& subscriptions) {
        std::vector<std::shared_ptr<Info>> targets;
        targets.reserve(subscriptions.size());
        for (const auto& [id, info] : subscriptions) {
            targets.push_back(info);
        }
        return targets;
    }

    log4cplus::Logger logger;
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    std::shared_ptr<Listener> readerListener;
    const ReadSide readSide;
    // Guards the three maps, the running counts, the owner and the end, never held while a
    // callback runs, so that registrations of every kind check one consistent set of filters.
    mutable std::mutex registryMutex;
    std::condition_variable callbackEnded;
    // The subscriber the dispatches serve; set with the first asynchronous or notifier
    // registration, which is the first moment it is known in shared ownership.
    std::weak_ptr<dov::kiv::ps::Subscriber<T>> owner;
    bool ended = false;
    // Counts the registrations and removals, for the snapshots of a dispatch under way.
    uint64_t generation = 0;
    Registry<SubscriptionInfo> asyncSubscriptions;
    Registry<NotifierSubscriptionInfo> notifierSubscriptions;
    // Held by poll while it serves one batch (serveSync); recursive, for a callback that polls.
    std::recursive_mutex syncMutex;
    Registry<SubscriptionInfo> syncSubscriptions;
};

// A subscription handle: closing it (or destroying it) removes the registration; see
// SubscriptionManager::remove. Every close made outside a callback waits for the callbacks of
// the registration running on other threads, also when the handle or its subscriber was closed
// before (from a callback that may still be running). It keeps its subscriber; once the
// subscriber is closed, its manager (kept only by what runs) has no registration left to remove.
template <typename T, typename ST>
class DdsSubscription : public dov::kiv::ps::Subscription {
public:
    using Kind = SubscriptionKind;

    DdsSubscription(std::string id, std::shared_ptr<dov::kiv::ps::Subscriber<T>> subscriber, Kind kind,
                    std::weak_ptr<SubscriptionManager<T, ST>> manager, std::shared_ptr<const CallbackUse> use)
        : id(std::move(id)), subscriber(std::move(subscriber)), kind(kind), manager(std::move(manager)),
          use(std::move(use)) {}

    ~DdsSubscription() override {
        try {
            close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber"),
                            "Failed to close a subscription: " << e.what());
        }
    }

    void close() override {
        if (ProcessEnd::forkedChild()) {
            return;
        }
        // A callback that runs holds its manager: none runs once it is gone.
        const auto running = manager.lock();
        if (!closed.exchange(true) && running) {
            running->remove(kind, id);
        }
        if (running) {
            running->awaitCallbacks(*use);
        }
    }

private:
    std::string id;
    std::shared_ptr<dov::kiv::ps::Subscriber<T>> subscriber;
    Kind kind;
    std::weak_ptr<SubscriptionManager<T, ST>> manager;
    std::shared_ptr<const CallbackUse> use;
    std::atomic<bool> closed{false};
};

template <typename T, typename ST>
template <typename Callback>
std::unique_ptr<dov::kiv::ps::Subscription> SubscriptionManager<T, ST>::add(
    SubscriptionKind kind, const dov::kiv::ps::DataEventFilter<T>& filter, const Callback& callback,
    std::shared_ptr<dov::kiv::ps::Subscriber<T>> subscriber) {
    static_assert(std::is_same_v<Callback, EventCallback> || std::is_same_v<Callback, NotifierCallback>);
    std::lock_guard<std::mutex> lock(registryMutex);
    ensureUniqueFilter(filter);
    auto uuid = dov::kiv::util::newUUID();
    if (kind != SubscriptionKind::SYNC) {
        // Before the registration: a notice that comes after it is dispatched.
        owner = subscriber;
        readerListener->start(this->shared_from_this());
    }
    ++generation;
    std::shared_ptr<const CallbackUse> use;
    if constexpr (std::is_same_v<Callback, NotifierCallback>) {
        auto made = std::make_shared<NotifierSubscriptionInfo>(uuid, filter, callback);
        use = made;
        notifierSubscriptions.emplace(uuid, std::move(made));
    } else {
        auto& subscriptions = kind == SubscriptionKind::SYNC ? syncSubscriptions : asyncSubscriptions;
        auto made = std::make_shared<SubscriptionInfo>(uuid, filter, callback);
        use = made;
        subscriptions.emplace(uuid, std::move(made));
    }
    return std::make_unique<DdsSubscription<T, ST>>(uuid, std::move(subscriber), kind, this->weak_from_this(),
                                                    std::move(use));
}

// Takes every sample the reader holds, one at a time, and offers each to the asynchronous
// subscriptions registered when it is taken; a sample that could not be read is dropped, and
// one that none of them received (no data, too old, or no filter accepts it) is held back for
// the subscriber's reads. Once the subscriber is closed it takes no more.
template <typename T, typename ST>
void SubscriptionManager<T, ST>::dispatchToListeners(const Served& served) {
    std::vector<std::shared_ptr<SubscriptionInfo>> targets;
    uint64_t known = ~uint64_t{0};
    DdsType sample;
    eprosima::fastdds::dds::SampleInfo info;
    // One view of the one buffer every take overwrites: valid while a callback runs, as the
    // event is.
    const std::shared_ptr<T> view = viewOf<ST>(sample);
    while (refresh(targets, known, asyncSubscriptions) && takeNext(*reader, sample, info, *readSide.unreadable)) {
        if (!(readSide.age->keeps(info) && deliver(served, targets, info, view))) {
            readSide.held->keep(std::move(sample), info);
        }
    }
}

// Offers one sample with data to the asynchronous subscriptions whose filters accept it;
// whether one of them received it.
template <typename T, typename ST>
bool SubscriptionManager<T, ST>::deliver(const Served& served,
                                         const std::vector<std::shared_ptr<SubscriptionInfo>>& targets,
                                         const eprosima::fastdds::dds::SampleInfo& info,
                                         const std::shared_ptr<T>& view) {
    bool received = false;
    std::optional<dov::kiv::ps::InstanceEvent> event;
    for (const auto& target : targets) {
        if (!filterAccepts(target->filter, info, [&view] { return view; })) {
            continue;
        }
        if (!event) {
            event = instanceEventFrom(info);
        }
        const auto subscriber = served.lock();
        if (!subscriber) {
            break;
        }
        const DdsDataEvent<T> dataEvent(sourceSeconds(info), true, view, target->filter.getInstanceState(), *event);
        received = runLogged(*target, "Subscription callback", [&] { target->callback(*subscriber, dataEvent); }) ||
                   received;
    }
    return received;
}

// Tells each notifier, once, when the subscriber holds back a sample its filter matches: the
// notified callback finds it with the subscriber's reads.
template <typename T, typename ST>
void SubscriptionManager<T, ST>::dispatchToNotifiers(const Served& served) {
    const auto targets = snapshot(notifierSubscriptions);
    for (const auto& target : targets) {
        if (!readSide.held->any([&target](DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
                return filterAccepts(target->filter, info, [&sample] { return viewOf<ST>(sample); });
            })) {
            continue;
        }
        const auto subscriber = served.lock();
        if (!subscriber) {
            return;
        }
        runLogged(*target, "Notifier callback", [&] { target->callback(*subscriber); });
    }
}

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <kiv/ps/FilterIntersection.hpp>

#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <fastdds/dds/core/condition/GuardCondition.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

enum class SubscriptionKind { Sync, Async, Notifier };

// Whether the current thread is running a subscription callback, of any subscriber.
inline int& callbackDepth() {
    thread_local int depth = 0;
    return depth;
}

// One registered subscription: its identifier, filter and callback, and the gate through which
// every call of the callback passes, so that closing the subscription can wait for a call that
// runs on another thread.
template <typename T, typename Callback>
class SubscriptionRecord {
public:
    SubscriptionRecord(std::string uuid, const dov::kiv::ps::DataEventFilter<T>& filter, const Callback& callback)
        : uuid(std::move(uuid)), filter(filter), callback(callback) {}

    SubscriptionRecord(const SubscriptionRecord&) = delete;
    SubscriptionRecord& operator=(const SubscriptionRecord&) = delete;

    // Calls the callback with the arguments unless the subscription has been closed; false
    // when it has.
    template <typename... Args>
    bool call(Args&&... args) {
        const std::lock_guard<std::mutex> lock(running);
        if (!open.load()) {
            return false;
        }
        struct Depth {
            Depth() { ++callbackDepth(); }
            ~Depth() { --callbackDepth(); }
        } depth;
        callback(std::forward<Args>(args)...);
        return true;
    }

    bool isOpen() const { return open.load(); }

    // No call starts after this. A close from outside every callback also waits for a call
    // running on another thread; one from inside a callback (its own included) cannot wait
    // without risking a deadlock, and returns at once.
    void shut() {
        open.store(false);
        if (callbackDepth() == 0) {
            const std::lock_guard<std::mutex> lock(running);
        }
    }

    const std::string uuid;
    const dov::kiv::ps::DataEventFilter<T> filter;
    const Callback callback;

private:
    std::mutex running;
    std::atomic<bool> open{true};
};

// The subscriptions of one DDS subscriber, in three registries: synchronous ones served by
// poll, asynchronous ones and notifiers served on the reader's listener thread. Every pass
// over a registry visits the subscriptions in the order of their identifiers.
//
// No lock of the registry is held while a callback runs: a dispatch works on a copy of the
// records, so a callback may register and close subscriptions of its own subscriber. The
// filters of all three kinds are checked for intersection under a lock of their own.
template <typename T>
class SubscriptionRegistry {
public:
    using Filter = dov::kiv::ps::DataEventFilter<T>;
    using Callback = std::function<void(dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&)>;
    using NotifierCallback = std::function<void(dov::kiv::ps::Subscriber<T>&)>;
    using SubscriptionInfo = SubscriptionRecord<T, Callback>;
    using NotifierSubscriptionInfo = SubscriptionRecord<T, NotifierCallback>;
    template <typename Info>
    using Records = std::vector<std::shared_ptr<Info>>;

    SubscriptionRegistry() : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")) {}

    ~SubscriptionRegistry() { shutdown(); }

    SubscriptionRegistry(const SubscriptionRegistry&) = delete;
    SubscriptionRegistry& operator=(const SubscriptionRegistry&) = delete;

    // Registers a synchronous or asynchronous subscription; returns its identifier.
    std::string add(SubscriptionKind kind, const Filter& filter, const Callback& callback) {
        return insert(kind == SubscriptionKind::Sync ? syncMutex : asyncMutex,
                      kind == SubscriptionKind::Sync ? syncSubscriptions : asyncSubscriptions, filter, callback);
    }

    std::string addNotifier(const Filter& filter, const NotifierCallback& callback) {
        return insert(asyncMutex, notifierSubscriptions, filter, callback);
    }

    // Ends a subscription: its callback is not called again, and once this returns it no longer
    // runs on another thread (see SubscriptionRecord::shut). An unknown identifier is no error.
    void remove(SubscriptionKind kind, const std::string& uuid) {
        switch (kind) {
        case SubscriptionKind::Sync:
            erase(syncMutex, syncSubscriptions, uuid);
            break;
        case SubscriptionKind::Async:
            erase(asyncMutex, asyncSubscriptions, uuid);
            break;
        case SubscriptionKind::Notifier:
            erase(asyncMutex, notifierSubscriptions, uuid);
            break;
        }
        const std::lock_guard<std::mutex> lock(filterMutex);
        filters.erase(uuid);
    }

    // The records of a kind as they are now, in the order of their identifiers.
    Records<SubscriptionInfo> syncRecords() const { return copy(syncMutex, syncSubscriptions); }
    Records<SubscriptionInfo> asyncRecords() const { return copy(asyncMutex, asyncSubscriptions); }
    Records<NotifierSubscriptionInfo> notifierRecords() const { return copy(asyncMutex, notifierSubscriptions); }

    bool hasAsync() const {
        const std::lock_guard<std::mutex> lock(asyncMutex);
        return !asyncSubscriptions.empty();
    }
    bool hasNotifiers() const {
        const std::lock_guard<std::mutex> lock(asyncMutex);
        return !notifierSubscriptions.empty();
    }

    // Waits of poll and of the data-event reads attach a guard condition here, which shutdown
    // triggers, so that closing the subscriber ends them. False when it is already shut down.
    bool addWaiter(eprosima::fastdds::dds::GuardCondition& condition) {
        const std::lock_guard<std::mutex> lock(waiterMutex);
        if (closed) {
            return false;
        }
        waiters.insert(&condition);
        return true;
    }
    void removeWaiter(eprosima::fastdds::dds::GuardCondition& condition) {
        const std::lock_guard<std::mutex> lock(waiterMutex);
        waiters.erase(&condition);
    }
    bool isShutDown() const {
        const std::lock_guard<std::mutex> lock(waiterMutex);
        return closed;
    }

    // Ends every subscription and every wait; later registrations are refused by the
    // subscriber's own state.
    void shutdown() {
        {
            const std::lock_guard<std::mutex> lock(waiterMutex);
            closed = true;
            for (auto* waiter : waiters) {
                waiter->set_trigger_value(true);
            }
        }
        std::map<std::string, std::shared_ptr<SubscriptionInfo>> sync;
        std::map<std::string, std::shared_ptr<SubscriptionInfo>> async;
        std::map<std::string, std::shared_ptr<NotifierSubscriptionInfo>> notifiers;
        {
            const std::lock_guard<std::mutex> lock(syncMutex);
            sync.swap(syncSubscriptions);
        }
        {
            const std::lock_guard<std::mutex> lock(asyncMutex);
            async.swap(asyncSubscriptions);
            notifiers.swap(notifierSubscriptions);
        }
        {
            const std::lock_guard<std::mutex> lock(filterMutex);
            filters.clear();
        }
        for (auto& entry : sync) {
            entry.second->shut();
        }
        for (auto& entry : async) {
            entry.second->shut();
        }
        for (auto& entry : notifiers) {
            entry.second->shut();
        }
    }

    // Throws when the filter intersects the filter of any registered subscription. The caller
    // holds filterMutex.
    void ensureUniqueFilter(const Filter& filter) const {
        for (const auto& entry : filters) {
            if (dov::kiv::ps::detail::filtersIntersect(filter, entry.second)) {
                const std::string text = "Filter intersects with an already registered subscription";
                LOG4CPLUS_ERROR(logger, text);
                throw std::runtime_error(text);
            }
        }
    }

private:
    template <typename Info, typename Cb>
    std::string insert(std::mutex& mutex, std::map<std::string, std::shared_ptr<Info>>& map, const Filter& filter,
                       const Cb& callback) {
        // The check and the registration of the filter are one step, whatever the kind; the
        // record then becomes visible to the dispatch of its kind.
        const std::lock_guard<std::mutex> filterLock(filterMutex);
        ensureUniqueFilter(filter);
        std::string uuid = dov::kiv::util::newUUID();
        auto record = std::make_shared<Info>(uuid, filter, callback);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            map.emplace(uuid, record);
        }
        try {
            filters.emplace(uuid, filter);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex);
            map.erase(uuid);
            throw;
        }
        return uuid;
    }

    template <typename Info>
    static void erase(std::mutex& mutex, std::map<std::string, std::shared_ptr<Info>>& map, const std::string& uuid) {
        std::shared_ptr<Info> record;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            const auto found = map.find(uuid);
            if (found == map.end()) {
                return;
            }
            record = std::move(found->second);
            map.erase(found);
        }
        record->shut();
    }

    template <typename Info>
    static Records<Info> copy(std::mutex& mutex, const std::map<std::string, std::shared_ptr<Info>>& map) {
        Records<Info> records;
        const std::lock_guard<std::mutex> lock(mutex);
        records.reserve(map.size());
        for (const auto& entry : map) {
            records.push_back(entry.second);
        }
        return records;
    }

    log4cplus::Logger logger;
    mutable std::mutex asyncMutex;
    std::map<std::string, std::shared_ptr<SubscriptionInfo>> asyncSubscriptions;
    std::map<std::string, std::shared_ptr<NotifierSubscriptionInfo>> notifierSubscriptions;
    mutable std::mutex syncMutex;
    std::map<std::string, std::shared_ptr<SubscriptionInfo>> syncSubscriptions;
    // The filters of every kind, for the intersection check.
    std::mutex filterMutex;
    std::map<std::string, Filter> filters;
    mutable std::mutex waiterMutex;
    std::set<eprosima::fastdds::dds::GuardCondition*> waiters;
    bool closed = false;
};

} // namespace dov::kiv::dds::detail::ps

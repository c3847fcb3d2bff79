#pragma once

#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/subscriberRules.hpp>
#include <kiv/dds/detail/ps/subscriptionListener.hpp>
#include <kiv/ps/FilterIntersection.hpp>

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

template <typename T, typename ST>
class DdsSubscriber;

// The kinds of callback subscription: polled, asynchronous, asynchronous notifier.
enum class SubscriptionKind { SYNC, ASYNC, NOTIFIER };

// The callback subscriptions of one DDS subscriber and its reader listener's binding.
// Asynchronous and notifier callbacks run on Fast DDS's listener thread under asyncMutex,
// synchronous ones inside the subscriber's poll under syncMutex. Both mutexes are recursive,
// so that a callback may register or close a subscription of its own kind; a dispatch works
// on a snapshot of its registrations and skips those closed meanwhile.
//
// The listener's dispatch takes every sample that arrived: the asynchronous subscriptions get
// the samples their filters accept, the subscriber holds back the rest for its own reads
// (HeldBackSamples), and then the notifiers are told of what it holds. No sample is read
// without being taken, so nothing the notifiers look at is hidden from the asynchronous
// subscriptions or from the waits of poll and readDataEvents.
template <typename T, typename ST>
class SubscriptionManager {
public:
    using EventCallback = std::function<void(dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&)>;
    using NotifierCallback = std::function<void(dov::kiv::ps::Subscriber<T>&)>;
    using Listener = SubscriptionReaderListener<SubscriptionManager<T, ST>>;

    struct SubscriptionInfo {
        std::string id;
        dov::kiv::ps::DataEventFilter<T> filter;
        EventCallback callback;
    };

    struct NotifierSubscriptionInfo {
        std::string id;
        dov::kiv::ps::DataEventFilter<T> filter;
        NotifierCallback callback;
    };

    // Attaches the listener to the reader; the listener may be called from then on.
    SubscriptionManager(const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                        const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                        const std::shared_ptr<Listener>& listener, DdsSubscriber<T, ST>& subscriber)
        : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")), participant(participant),
          ddsSubscriber(subscriber), reader(reader), readerListener(listener) {
        readerListener->bind(*this);
        const auto rc = reader->set_listener(readerListener.get());
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            readerListener->unbind(nullptr);
            const std::string message = "Failed to attach a listener to the DDS reader code:" + std::to_string(rc);
            LOG4CPLUS_ERROR(logger, message);
            throw std::runtime_error(message);
        }
    }

    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    ~SubscriptionManager() = default;

    // Stops Fast DDS from calling the listener; a dispatch already running may still finish,
    // which the listener's unbind then waits for.
    void detach() noexcept {
        const auto rc = reader->set_listener(nullptr, eprosima::fastdds::dds::StatusMask::none());
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger, "errMsg:Failed to set listener to none code:" << rc);
        }
    }

    // Registers a subscription of `kind` (with a NotifierCallback for NOTIFIER, an EventCallback
    // for the others), unless its filter may overlap one already registered of any kind, and
    // returns its handle, which keeps `subscriber`.
    template <typename Callback>
    std::unique_ptr<dov::kiv::ps::Subscription> add(SubscriptionKind kind,
                                                    const dov::kiv::ps::DataEventFilter<T>& filter,
                                                    const Callback& callback,
                                                    std::shared_ptr<DdsSubscriber<T, ST>> subscriber);

    // The data-available notice, on the listener thread: the asynchronous subscriptions first,
    // then the notifiers. Without either, nothing is taken: the samples wait in the reader.
    void onDataAvailable() {
        std::lock_guard<std::recursive_mutex> lock(asyncMutex);
        // The maps change under registryMutex alone, also while a dispatch runs.
        const auto registered = [this](const auto& subscriptions) {
            std::lock_guard<std::mutex> registry(registryMutex);
            return !subscriptions.empty();
        };
        const bool notifiers = registered(notifierSubscriptions);
        if (!notifiers && !registered(asyncSubscriptions)) {
            return;
        }
        dispatchToListeners();
        if (notifiers) {
            dispatchToNotifiers();
        }
    }

    // Whether the filter may overlap one of a registration of any kind. The caller holds the
    // registry lock.
    void ensureUniqueFilter(const dov::kiv::ps::DataEventFilter<T>& filter) const {
        const auto intersects = [&filter](const dov::kiv::ps::DataEventFilter<T>& other) {
            return dov::kiv::ps::detail::filtersIntersect(filter, other);
        };
        bool found = false;
        for (const auto& [id, info] : asyncSubscriptions) {
            found = found || intersects(info.filter);
        }
        for (const auto& [id, info] : notifierSubscriptions) {
            found = found || intersects(info.filter);
        }
        for (const auto& [id, info] : syncSubscriptions) {
            found = found || intersects(info.filter);
        }
        if (found) {
            LOG4CPLUS_ERROR(logger, "Filter intersects with an already registered subscription");
            throw std::runtime_error("Filter intersects with an already registered subscription");
        }
    }

    void dispatchToListeners();
    bool deliver(const std::vector<SubscriptionInfo>& targets, const eprosima::fastdds::dds::SampleInfo& info,
                 const std::shared_ptr<T>& view);
    void dispatchToNotifiers();

    // The registrations of one kind as they stand, for a dispatch to work on.
    template <typename Info>
    std::vector<Info> snapshot(const std::map<std::string, Info>& subscriptions) const {
        std::lock_guard<std::mutex> lock(registryMutex);
        std::vector<Info> targets;
        for (const auto& [id, info] : subscriptions) {
            targets.push_back(info);
        }
        return targets;
    }

    // Whether a registration of a snapshot has not been closed meanwhile.
    template <typename Info>
    bool stillRegistered(const std::map<std::string, Info>& subscriptions, const std::string& id) const {
        std::lock_guard<std::mutex> lock(registryMutex);
        return subscriptions.count(id) != 0;
    }

    log4cplus::Logger logger;
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant;
    DdsSubscriber<T, ST>& ddsSubscriber;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    std::shared_ptr<Listener> readerListener;
    // Guards the three maps alone, never held while a callback runs, so that registrations of
    // both kinds check one consistent set of filters.
    mutable std::mutex registryMutex;
    std::recursive_mutex asyncMutex;
    std::map<std::string, SubscriptionInfo> asyncSubscriptions;
    std::map<std::string, NotifierSubscriptionInfo> notifierSubscriptions;
    std::recursive_mutex syncMutex;
    std::map<std::string, SubscriptionInfo> syncSubscriptions;
};

// A subscription handle: closing it (or destroying it) removes the registration, after a
// dispatch of its kind that runs on another thread has finished. It keeps its subscriber.
template <typename T, typename ST>
class DdsSubscription : public dov::kiv::ps::Subscription {
public:
    using Kind = SubscriptionKind;

    DdsSubscription(std::string id, std::shared_ptr<DdsSubscriber<T, ST>> subscriber, Kind kind)
        : id(std::move(id)), subscriber(std::move(subscriber)), kind(kind) {}

    ~DdsSubscription() override {
        try {
            close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber"),
                            "Failed to close a subscription: " << e.what());
        }
    }

    void close() override {
        if (closed) {
            return;
        }
        subscriber->removeSubscription(id, kind);
        closed = true;
    }

private:
    std::string id;
    std::shared_ptr<DdsSubscriber<T, ST>> subscriber;
    Kind kind;
    bool closed = false;
};

template <typename T, typename ST>
template <typename Callback>
std::unique_ptr<dov::kiv::ps::Subscription> SubscriptionManager<T, ST>::add(
    SubscriptionKind kind, const dov::kiv::ps::DataEventFilter<T>& filter, const Callback& callback,
    std::shared_ptr<DdsSubscriber<T, ST>> subscriber) {
    static_assert(std::is_same_v<Callback, EventCallback> || std::is_same_v<Callback, NotifierCallback>);
    std::lock_guard<std::mutex> lock(registryMutex);
    ensureUniqueFilter(filter);
    auto uuid = dov::kiv::util::newUUID();
    if constexpr (std::is_same_v<Callback, NotifierCallback>) {
        notifierSubscriptions.emplace(uuid, NotifierSubscriptionInfo{uuid, filter, callback});
    } else {
        auto& subscriptions = kind == SubscriptionKind::SYNC ? syncSubscriptions : asyncSubscriptions;
        subscriptions.emplace(uuid, SubscriptionInfo{uuid, filter, callback});
    }
    return std::make_unique<DdsSubscription<T, ST>>(uuid, std::move(subscriber), kind);
}

// Takes every sample the reader holds, one at a time, and offers each to the asynchronous
// subscriptions; a sample that none of them received (no data, too old, or no filter accepts
// it) is held back for the subscriber's reads.
template <typename T, typename ST>
void SubscriptionManager<T, ST>::dispatchToListeners() {
    using DdsType = typename ST::DdsType;
    const std::vector<SubscriptionInfo> targets = snapshot(asyncSubscriptions);
    auto& held = ddsSubscriber.heldSamples();
    DdsType sample;
    eprosima::fastdds::dds::SampleInfo info;
    // One view of the one buffer every take overwrites: valid while a callback runs, as the
    // event is.
    const std::shared_ptr<T> view = ddsSubscriber.viewOf(sample);
    while (reader->take_next_sample(&sample, &info) == eprosima::fastdds::dds::RETCODE_OK) {
        if (!(info.valid_data && isKept(ageVerdict(info, ddsSubscriber.latency(), ddsSubscriber.deadline())) &&
              deliver(targets, info, view))) {
            held.keep(std::move(sample), info);
        }
    }
}

// Offers one sample with data to the asynchronous subscriptions whose filters accept it;
// whether one of them received it.
template <typename T, typename ST>
bool SubscriptionManager<T, ST>::deliver(const std::vector<SubscriptionInfo>& targets,
                                         const eprosima::fastdds::dds::SampleInfo& info,
                                         const std::shared_ptr<T>& view) {
    bool received = false;
    std::optional<dov::kiv::ps::InstanceEvent> event;
    for (const auto& target : targets) {
        if (!matchFilter(info, target.filter) || !stillRegistered(asyncSubscriptions, target.id)) {
            continue;
        }
        if (!event) {
            event = instanceEventFrom(info);
        }
        const DdsDataEvent<T> dataEvent(sourceSeconds(info), true, view, target.filter.getInstanceState(), *event);
        received = true;
        try {
            target.callback(ddsSubscriber, dataEvent);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Subscription callback failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger, "Subscription callback failed with an unknown exception");
        }
    }
    return received;
}

// Tells each notifier, once, when the subscriber holds back a sample its filter matches: the
// notified callback finds it with the subscriber's reads.
template <typename T, typename ST>
void SubscriptionManager<T, ST>::dispatchToNotifiers() {
    const std::vector<NotifierSubscriptionInfo> targets = snapshot(notifierSubscriptions);
    auto& held = ddsSubscriber.heldSamples();
    for (const auto& target : targets) {
        if (!held.any([&target](const eprosima::fastdds::dds::SampleInfo& info) {
                return matchFilter(info, target.filter);
            })) {
            continue;
        }
        if (!stillRegistered(notifierSubscriptions, target.id)) {
            continue;
        }
        try {
            target.callback(ddsSubscriber);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Notifier callback failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger, "Notifier callback failed with an unknown exception");
        }
    }
}

} // namespace dov::kiv::dds::detail::ps

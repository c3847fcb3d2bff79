#pragma once

#include <kiv/dds/detail/ps/AgeFilter.hpp>
#include <kiv/dds/detail/ps/CallbackRegistry.hpp>
#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/HeldBackSamples.hpp>
#include <kiv/dds/detail/ps/SubscriberRules.hpp>
#include <kiv/dds/detail/ps/SubscriberTake.hpp>
#include <kiv/dds/detail/ps/UnreadableDrops.hpp>
#include <kiv/ps/FilterIntersection.hpp>

#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// One registration: its filter and its callback.
template <typename T, typename Callback>
struct Registration : CallbackUse {
    Registration(dov::kiv::ps::DataEventFilter<T> filter, Callback callback)
        : filter(std::move(filter)), callback(std::move(callback)) {}

    const dov::kiv::ps::DataEventFilter<T> filter;
    const Callback callback;
};

// The callback subscriptions of one DDS subscriber: the typed shell over its CallbackRegistry,
// which keeps the registrations, their running callbacks, the reader's listener, the start of
// each dispatch and the subscriber's close; this adds what touches the sample type, the
// filters, the callbacks and the dispatches. Asynchronous and notifier callbacks run on the
// process's dispatch pool, one after the other for each subscriber, synchronous ones in the
// subscriber's poll. The locks are tabled at the top of CallbackRegistry.hpp, the states of a
// subscriber's dispatches in kiv/dds/src/DispatchPool.hpp.
//
// The listener's dispatch takes every sample that arrived: the asynchronous subscriptions get
// the samples their filters accept, the subscriber holds back the rest for its own reads
// (HeldBackSamples), and then the notifiers are told of what it holds. No sample is read
// without being taken, so nothing the notifiers look at is hidden from the asynchronous
// subscriptions or from the waits of poll and readDataEvents.
template <typename T, typename ST>
class SubscriptionManager : public CallbackRegistry {
public:
    using DdsType = typename ST::DdsType;
    using EventCallback = std::function<void(dov::kiv::ps::Subscriber<T>&, const dov::kiv::ps::DataEvent<T>&)>;
    using NotifierCallback = std::function<void(dov::kiv::ps::Subscriber<T>&)>;
    using Listener = SubscriptionReaderListener;
    using SubscriptionInfo = Registration<T, EventCallback>;
    using NotifierSubscriptionInfo = Registration<T, NotifierCallback>;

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
        : CallbackRegistry(participant, reader, listener), readSide(std::move(readSide)) {
        attach();
    }

    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    ~SubscriptionManager() override = default;

    // Registers a subscription of `kind` (with a NotifierCallback for NOTIFIER, an EventCallback
    // for the others), unless its filter may overlap one already registered of any kind, and
    // returns its handle, which keeps `subscriber`: the subscriber every callback receives.
    template <typename Callback>
    std::unique_ptr<dov::kiv::ps::Subscription> add(SubscriptionKind kind,
                                                    const dov::kiv::ps::DataEventFilter<T>& filter,
                                                    const Callback& callback,
                                                    std::shared_ptr<dov::kiv::ps::Subscriber<T>> subscriber);

    // The registration of a synchronous or an asynchronous subscription, as add made it.
    static const SubscriptionInfo& eventRegistration(const CallbackUse& use) {
        return static_cast<const SubscriptionInfo&>(use);
    }

private:
    static const NotifierSubscriptionInfo& notifierRegistration(const CallbackUse& use) {
        return static_cast<const NotifierSubscriptionInfo&>(use);
    }

    // The subscriber a dispatch serves, for one callback.
    static std::shared_ptr<dov::kiv::ps::Subscriber<T>> taken(const Served& served) {
        return std::static_pointer_cast<dov::kiv::ps::Subscriber<T>>(served.lock());
    }

    void dispatchToListeners(const Served& served) override;
    bool deliver(const Served& served, const Entries& targets, const eprosima::fastdds::dds::SampleInfo& info,
                 const std::shared_ptr<T>& view);
    void dispatchToNotifiers(const Served& served) override;

    // runCallback for a dispatch: what the callback throws is logged as `what`'s
    // failure, and delivery goes on.
    bool runLogged(CallbackUse& registration, const char* what, FunctionRef<void()> call) {
        try {
            return runCallback(registration, call);
        } catch (...) {
            callbackFailed(what);
        }
        return true;
    }

    const ReadSide readSide;
};

template <typename T, typename ST>
template <typename Callback>
std::unique_ptr<dov::kiv::ps::Subscription> SubscriptionManager<T, ST>::add(
    SubscriptionKind kind, const dov::kiv::ps::DataEventFilter<T>& filter, const Callback& callback,
    std::shared_ptr<dov::kiv::ps::Subscriber<T>> subscriber) {
    static_assert(std::is_same_v<Callback, EventCallback> || std::is_same_v<Callback, NotifierCallback>);
    std::shared_ptr<CallbackUse> made;
    if constexpr (std::is_same_v<Callback, NotifierCallback>) {
        made = std::make_shared<NotifierSubscriptionInfo>(filter, callback);
    } else {
        made = std::make_shared<SubscriptionInfo>(filter, callback);
    }
    const auto overlaps = [&filter](SubscriptionKind other, const CallbackUse& use) {
        const auto& registered = other == SubscriptionKind::NOTIFIER ? notifierRegistration(use).filter
                                                                     : eventRegistration(use).filter;
        return dov::kiv::ps::detail::filtersIntersect(filter, registered);
    };
    return enrol(kind, std::move(made), std::move(subscriber), overlaps);
}

// Takes every sample the reader holds, one at a time, and offers each to the asynchronous
// subscriptions registered when it is taken; a sample that could not be read is dropped, and
// one that none of them received (no data, too old, or no filter accepts it) is held back for
// the subscriber's reads. Once the subscriber is closed it takes no more.
template <typename T, typename ST>
void SubscriptionManager<T, ST>::dispatchToListeners(const Served& served) {
    Entries targets;
    uint64_t known = ~uint64_t{0};
    DdsType sample;
    eprosima::fastdds::dds::SampleInfo info;
    // One view of the one buffer every take overwrites: valid while a callback runs, as the
    // event is.
    const std::shared_ptr<T> view = viewOf<ST>(sample);
    while (refresh(targets, known, SubscriptionKind::ASYNC) && takeNext(*reader, sample, info, *readSide.unreadable)) {
        if (!(readSide.age->keeps(info) && deliver(served, targets, info, view))) {
            readSide.held->keep(std::move(sample), info);
        }
    }
}

// Offers one sample with data to the asynchronous subscriptions whose filters accept it;
// whether one of them received it.
template <typename T, typename ST>
bool SubscriptionManager<T, ST>::deliver(const Served& served, const Entries& targets,
                                         const eprosima::fastdds::dds::SampleInfo& info,
                                         const std::shared_ptr<T>& view) {
    bool received = false;
    std::optional<dov::kiv::ps::InstanceEvent> event;
    for (const auto& entry : targets) {
        const auto& target = eventRegistration(*entry);
        if (!filterAccepts(target.filter, info, [&view] { return view; })) {
            continue;
        }
        if (!event) {
            event = instanceEventFrom(info);
        }
        const auto subscriber = taken(served);
        if (!subscriber) {
            break;
        }
        const DdsDataEvent<T> dataEvent(sourceSeconds(info), true, view, target.filter.getInstanceState(), *event);
        received = runLogged(*entry, "Subscription callback", [&] { target.callback(*subscriber, dataEvent); }) ||
                   received;
    }
    return received;
}

// Tells each notifier, once, when the subscriber holds back a sample its filter matches: the
// notified callback finds it with the subscriber's reads.
template <typename T, typename ST>
void SubscriptionManager<T, ST>::dispatchToNotifiers(const Served& served) {
    const auto targets = snapshot(SubscriptionKind::NOTIFIER);
    for (const auto& entry : targets) {
        const auto& target = notifierRegistration(*entry);
        if (!readSide.held->any([&target](DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
                return filterAccepts(target.filter, info, [&sample] { return viewOf<ST>(sample); });
            })) {
            continue;
        }
        const auto subscriber = taken(served);
        if (!subscriber) {
            return;
        }
        runLogged(*entry, "Notifier callback", [&] { target.callback(*subscriber); });
    }
}

} // namespace dov::kiv::dds::detail::ps

/*
 * Puts a typed subscriber interface over an engine that sees entities only as untyped pointers and
 * events as QueuedEvent. Inbound, a sample is wrapped in a DataEventImpl before the engine queues
 * it; outbound, the engine hands back QueuedEvent objects, and Event::of turns them into typed
 * ones again. Filters and callbacks cross the same border through eventFilter and
 * SubscriberCallback. Queueing, waiting and locking are left to the engine base, so the methods
 * here only convert arguments and results.
 */
#pragma once

#include <kiv/ps/queue/DataEventImpl.hpp>
#include <kiv/ps/queue/NoopLoanedDataEntityImpl.hpp>
#include <kiv/ps/queue/detail/EntityAccess.hpp>
#include <kiv/ps/queue/detail/QueueEngine.hpp>

#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace dov::kiv::ps::queue::detail {

// The callbacks of a subscriber of T, which the engine runs through their CallbackTarget.
template <typename T>
using Listener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
// Receives no event, so the application has to fetch the data through the subscriber it is given.
template <typename T>
using Notifier = std::function<void(Subscriber<T>&)>;

// A listener (Listener<T>: a synchronous subscription's or an asynchronous one's) or an
// asynchronous notifier (Notifier<T>) by its Callback.
template <typename T, typename TImpl, typename Callback>
class SubscriberCallback : public CallbackTarget {
public:
    // Decides both how deliver() calls the callback and, in subscribeAsyncWith, whether the engine
    // treats the subscription as consuming its events.
    static constexpr bool listener = std::is_same_v<Callback, Listener<T>>;

    SubscriberCallback(Subscriber<T>& subscriber, Callback callback)
        : subscriber(subscriber), callback(std::move(callback)) {}

    void deliver(const QueuedEvent& event) override {
        // The choice must be made at compile time: the two callback types take different
        // arguments, so the branch for the other kind would not compile.
        if constexpr (listener) {
            callback(subscriber, DataEventImpl<T, TImpl>::of(event));
        } else {
            callback(subscriber);
        }
    }

private:
    // A plain reference, which does not keep the subscriber alive; it must outlive each delivery.
    Subscriber<T>& subscriber;
    const Callback callback;
};

// The queue engine of one topic type T (binding entity class TImpl): the Subscriber operations
// over the engine compiled once (QueueEngine), with what touches T: the events of the samples,
// the table of the type's entities, the samples handed out and the callbacks.
template <typename T, typename TImpl>
class QueuedSubscriberImpl : public Subscriber<T>, public QueueEngine {
public:
    using Event = DataEventImpl<T, TImpl>;

    // The engine can refer to the table for its whole life, because it is a static constant of
    // EntityOps.
    explicit QueuedSubscriberImpl(const std::vector<std::shared_ptr<qos::QoS>>& qosList)
        : QueueEngine(EntityOps<T, TImpl>::table, qosList) {}

    // A received sample as newData() takes it: `generation` is the life of the sample's source
    // (0: the source is gone), the source time in seconds.
    static Arrival arrival(std::unique_ptr<T> data, double sourceTimestamp, long generation) {
        return Arrival{std::make_shared<Event>(std::move(data), sourceTimestamp), generation};
    }

    using QueueEngine::newData;
    // `now`: the receiver's time in milliseconds.
    void newData(std::unique_ptr<T> data, double sourceTimestamp, long generation, long now) {
        newData(arrival(std::move(data), sourceTimestamp, generation), now);
    }

    std::shared_ptr<T> createDataEntity() override {
        checkOpen();
        // The shared_ptr takes over the deleter for TImpl, so the entity is destroyed as the class
        // it was created as.
        return std::shared_ptr<T>(createDataEntityImpl<TImpl>());
    }

    // Qualified because the unqualified name would call this override again without end.
    void close() override { QueueEngine::close(); }

    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override {
        const auto events = takeSamples(maxCount);
        std::vector<std::shared_ptr<T>> samples;
        samples.reserve(events.size());
        for (const auto& event : events) {
            samples.push_back(Event::of(*event).getData());
        }
        return samples;
    }

    std::shared_ptr<T> readInstance(const T& instance) override {
        // The pointer passes through void and the entity table casts it back to T, so it must be
        // the address of a T, not of a TImpl.
        const auto event = takeInstance(&instance);
        return event ? Event::of(*event).getData() : nullptr;
    }

    bool readInstance(const T& instance, T& value) override { return takeInstanceInto(&instance, &value); }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        auto samples = read(1);
        // Nothing queued gives a null loan rather than a loan around a null sample.
        if (samples.empty()) {
            return nullptr;
        }
        return std::make_shared<NoopLoanedDataEntityImpl<T, TImpl>>(std::move(samples.front()));
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        auto sample = readInstance(instance);
        if (!sample) {
            return nullptr;
        }
        return std::make_shared<NoopLoanedDataEntityImpl<T, TImpl>>(std::move(sample));
    }

    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        // The engine fills a list of untyped events, which is converted only after it has returned
        // or thrown.
        std::vector<EventPtr> taken;
        std::size_t count = 0;
        try {
            count = takeEvents(eventFilter<T, TImpl>(filter), taken, maxCount, timeout);
        } catch (...) {
            // Events in `taken` have already left the queue, so they are handed to the caller
            // before the exception goes on; otherwise they would be lost. The count is not
            // returned then, and the caller finds them only in `events`.
            handOut(taken, events);
            throw;
        }
        handOut(taken, events);
        return count;
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener<T> callback) override {
        using Target = SubscriberCallback<T, TImpl, Listener<T>>;
        return addSyncSubscription(eventFilter<T, TImpl>(filter), std::make_shared<Target>(*this, std::move(callback)));
    }

    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return runPoll(maxCount, timeout);
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener<T> callback) override {
        return subscribeAsyncWith(filter, std::move(callback));
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier<T> callback) override {
        return subscribeAsyncWith(filter, std::move(callback));
    }

private:
    // Shared by both subscribeAsync overloads; the callback's type alone selects listener or
    // notifier.
    template <typename Callback>
    std::unique_ptr<Subscription> subscribeAsyncWith(const DataEventFilter<T>& filter, Callback callback) {
        using Target = SubscriberCallback<T, TImpl, Callback>;
        return addAsyncSubscription(eventFilter<T, TImpl>(filter), std::make_shared<Target>(*this, std::move(callback)),
                                    Target::listener);
    }

    static void handOut(const std::vector<EventPtr>& taken, std::vector<std::shared_ptr<DataEvent<T>>>& events) {
        // Appends and keeps what the caller's vector already holds: with 2 events there and 3
        // taken, room is made for 5 and the new ones follow in the order taken.
        events.reserve(events.size() + taken.size());
        for (const auto& event : taken) {
            events.push_back(Event::of(event));
        }
    }
};

} // namespace dov::kiv::ps::queue::detail

#pragma once

#include <kiv/ps/queue/detail/DataEventPredicate.hpp>

#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/util/DeliveryRun.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace dov::kiv::ps::queue::detail {

template <typename T, typename TImpl>
class QueuedSubscriberImpl;

// Common part of the listener and the notifier: the events a subscription took wait in its
// own list until the thread that took them has left the engine's locks, and are then handed
// to the callback in the order taken. So a callback may read from its subscriber, subscribe,
// or close subscriptions, its own included, without waiting on a lock its thread holds.
// One thread at a time runs the callbacks of a subscription; a thread that finds another one
// at it leaves its events to that one, which keeps the order and never runs one callback on
// two threads at once.
template <typename T, typename TImpl>
class DataEventPredicateAsyncSubscription : public DataEventPredicate<T, TImpl> {
public:
    DataEventPredicateAsyncSubscription(const DataEventFilter<T>& filter, QueuedSubscriberImpl<T, TImpl>* subscriber)
        : filter(filter), subscriber(subscriber) {}

    void runCallbacks() override {
        std::unique_lock<std::mutex> lock(deliveryMutex);
        if (draining) {
            return;
        }
        draining = true;
        drainingThread = std::this_thread::get_id();
        // The events this drain finds, and those that join meanwhile, are one run: the
        // callback's binding may keep what it takes for a call until the last one. In between
        // only deliveryMutex is taken, which nobody holds while waiting for anything; the run
        // ends once it is released. A close of the subscription or of its subscriber, from a
        // callback of the run too, ends it before the next delivery.
        std::optional<util::DeliveryRun> run;
        run.emplace();
        while (!pending.empty() && !closed && !subscriber->isClosed()) {
            std::shared_ptr<DataEvent<T>> event = std::move(pending.front());
            pending.pop_front();
            lock.unlock();
            invoke(*event);
            event.reset();
            lock.lock();
        }
        // Left only by a close.
        std::deque<std::shared_ptr<DataEvent<T>>> undelivered;
        undelivered.swap(pending);
        draining = false;
        drained.notify_all();
        lock.unlock();
        run.reset();
        handBack(undelivered);
    }

    // Called once the subscription has left the engine: waits for a callback running on
    // another thread, so that none runs after close has returned, and hands back what was
    // taken but not delivered. From inside its own callback it cannot wait for itself.
    void closeDelivery() {
        std::unique_lock<std::mutex> lock(deliveryMutex);
        closed = true;
        if (draining && drainingThread != std::this_thread::get_id()) {
            drained.wait(lock, [this] { return !draining; });
        }
        std::deque<std::shared_ptr<DataEvent<T>>> undelivered;
        undelivered.swap(pending);
        lock.unlock();
        handBack(undelivered);
    }

protected:
    // Under the engine's lock: a matching event joins the list of events owed to the callback.
    bool take(const std::shared_ptr<DataEvent<T>>& event) {
        if (!this->matches(*event, filter)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(deliveryMutex);
        pending.push_back(event);
        return true;
    }

    virtual void invoke(const DataEvent<T>& event) = 0;

    // Runs the application's callback: what it throws is reported on the error stream, as
    // `failedWith` and the reason or as `failed`, and goes no further.
    template <typename Call>
    static void callGuarded(Call&& call, const char* failedWith, const char* failed) {
        try {
            call();
        } catch (const std::exception& e) {
            std::cerr << failedWith << e.what() << std::endl;
        } catch (...) {
            std::cerr << failed;
        }
    }
    // Events taken but never delivered because the subscription or its subscriber closed first.
    virtual void handBack(std::deque<std::shared_ptr<DataEvent<T>>>& undelivered) = 0;

    DataEventFilter<T> filter;
    QueuedSubscriberImpl<T, TImpl>* subscriber;

private:
    std::mutex deliveryMutex;
    std::condition_variable drained;
    std::deque<std::shared_ptr<DataEvent<T>>> pending;
    bool draining = false;
    bool closed = false;
    std::thread::id drainingThread;
};

// The callback side of an asynchronous subscription, a listener or a notifier by its Callback.
// A listener consumes each matching event and is handed it; a notifier is told that a matching
// event arrived, and the event itself stays queued.
template <typename T, typename TImpl, typename Callback>
class DataEventPredicateAsyncCallback : public DataEventPredicateAsyncSubscription<T, TImpl> {
    static constexpr bool listener = std::is_same_v<Callback, std::function<void(Subscriber<T>&, const DataEvent<T>&)>>;

public:
    DataEventPredicateAsyncCallback(const DataEventFilter<T>& filter, Callback callback,
                                    QueuedSubscriberImpl<T, TImpl>* subscriber)
        : DataEventPredicateAsyncSubscription<T, TImpl>(filter, subscriber), callback(std::move(callback)) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->take(event)) {
            return NoMatch;
        }
        return listener ? Taken : MatchedKeep;
    }

private:
    void invoke(const DataEvent<T>& event) override {
        if constexpr (listener) {
            this->callGuarded([&] { callback(*this->subscriber, event); }, "Exception occured in listener: ",
                              "Exception occurred in listener \n");
        } else {
            this->callGuarded([&] { callback(*this->subscriber); }, "Exception occurred in notifier: ",
                              "Exception occurred in notifier \n");
        }
    }

    // A listener's events were consumed for it alone: they go back to the queue rather than
    // being lost. A notifier's stayed queued; only the notification is dropped.
    void handBack(std::deque<std::shared_ptr<DataEvent<T>>>& undelivered) override {
        if (listener && !undelivered.empty()) {
            this->subscriber->returnToQueue(undelivered);
        }
    }

    Callback callback;
};

template <typename T, typename TImpl>
using DataEventPredicateAsyncSubscriptionListener =
    DataEventPredicateAsyncCallback<T, TImpl, std::function<void(Subscriber<T>&, const DataEvent<T>&)>>;

template <typename T, typename TImpl>
using DataEventPredicateAsyncSubscriptionNotifier =
    DataEventPredicateAsyncCallback<T, TImpl, std::function<void(Subscriber<T>&)>>;

} // namespace dov::kiv::ps::queue::detail

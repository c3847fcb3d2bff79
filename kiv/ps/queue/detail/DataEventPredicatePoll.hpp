#pragma once

#include <kiv/ps/queue/detail/DataEventPredicate.hpp>

#include <dov/kiv/ps/Subscriber.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace dov::kiv::ps::queue::detail {

template <typename T>
using SyncCallback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;

// A synchronous subscription's callback, shared by the subscription and by the polls that took
// events for it. Its close, which may come from one of those callbacks, turns `open` off, so
// that a poll makes none of the deliveries it still owes the subscription.
template <typename T>
struct SyncTarget {
    explicit SyncTarget(SyncCallback<T> callback) : callback(std::move(callback)) {}
    SyncCallback<T> callback;
    std::atomic<bool> open{true};
};

// Synchronous subscriptions by id: the id again, a copy of the filter, the callback.
template <typename T>
using SyncSubscriptions =
    std::map<std::string, std::tuple<std::string, DataEventFilter<T>, std::shared_ptr<SyncTarget<T>>>>;

// An event taken for a poll together with the subscription that is to receive it.
template <typename T>
using PollDelivery = std::pair<std::shared_ptr<DataEvent<T>>, std::shared_ptr<SyncTarget<T>>>;

// Takes the queued events that a synchronous subscription wants, for one poll call. The
// callbacks are run by the poll afterwards, once the engine's lock is released.
template <typename T, typename TImpl>
class DataEventPredicatePoll : public DataEventPredicate<T, TImpl> {
public:
    DataEventPredicatePoll(std::size_t maxCount, std::atomic<std::size_t>& counter,
                           const SyncSubscriptions<T>& subscriptions, std::list<PollDelivery<T>>& taken)
        : maxCount(maxCount), counter(counter), subscriptions(subscriptions), taken(taken) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const std::shared_ptr<SyncTarget<T>>* target = firstMatch(*event);
        if (target == nullptr) {
            return NoMatch;
        }
        taken.emplace_back(event, *target);
        return ++counter == maxCount ? TakenCountReached : Taken;
    }

protected:
    // Only the first subscription, in id order, whose filter matches receives the event.
    const std::shared_ptr<SyncTarget<T>>* firstMatch(const DataEvent<T>& event) const {
        for (const auto& entry : subscriptions) {
            if (this->matches(event, std::get<1>(entry.second))) {
                return &std::get<2>(entry.second);
            }
        }
        return nullptr;
    }

    std::size_t maxCount;
    std::atomic<std::size_t>& counter;
    const SyncSubscriptions<T>& subscriptions;
    std::list<PollDelivery<T>>& taken;
};

// Registered while a poll waits: hands matching new events, with their callbacks, from the
// delivering thread to the polling thread.
template <typename T, typename TImpl>
class DataEventPredicatePollListener : public DataEventPredicatePoll<T, TImpl> {
public:
    DataEventPredicatePollListener(std::size_t maxCount, std::atomic<std::size_t>& counter,
                                   const SyncSubscriptions<T>& subscriptions, std::list<PollDelivery<T>>& pending,
                                   std::mutex& waitMutex, std::condition_variable& condVar)
        : DataEventPredicatePoll<T, TImpl>(maxCount, counter, subscriptions, pending),
          waitMutex(waitMutex),
          condVar(condVar) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const std::shared_ptr<SyncTarget<T>>* target = this->firstMatch(*event);
        if (target == nullptr) {
            return NoMatch;
        }
        const std::size_t n = ++this->counter;
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            this->taken.emplace_back(event, *target);
        }
        condVar.notify_one();
        return n == this->maxCount ? TakenFinished : Taken;
    }

private:
    std::mutex& waitMutex;
    std::condition_variable& condVar;
};

} // namespace dov::kiv::ps::queue::detail

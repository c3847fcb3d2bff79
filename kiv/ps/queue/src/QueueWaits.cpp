// The waits of the engine, readDataEvents and poll, with the predicates that take events for
// them; a close ends them through the engine's closable waits.
#include "QueueCore.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/ClosableWaits.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/Time.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>

namespace dov::kiv::ps::queue::detail {

namespace {

// Takes the matching queued events for one readDataEvents call, into the call's list. It points
// into the call and owns nothing.
class DataEventPredicateReadEvents : public DataEventPredicate {
public:
    DataEventPredicateReadEvents(const EventFilter& filter, std::vector<QueueCore::EventPtr>& events,
                                 std::size_t maxCount, std::atomic<std::size_t>& counter)
        : filter(filter), events(events), maxCount(maxCount), counter(counter) {}

    int matchAndProcess(const QueueCore::EventPtr& event) override {
        if (!filter.accepts(*event)) {
            return NoMatch;
        }
        events.push_back(event);
        return ++counter == maxCount ? TakenCountReached : Taken;
    }

protected:
    const EventFilter& filter;
    std::vector<QueueCore::EventPtr>& events;
    const std::size_t maxCount;
    std::atomic<std::size_t>& counter;
};

// Registered while readDataEvents waits: takes matching new events on the delivering thread and
// wakes the reader once its count is reached.
class DataEventPredicateReadEventsListener : public DataEventPredicateReadEvents {
public:
    DataEventPredicateReadEventsListener(const EventFilter& filter, std::vector<QueueCore::EventPtr>& events,
                                         std::size_t maxCount, std::atomic<std::size_t>& counter,
                                         std::mutex& waitMutex, std::condition_variable& condVar)
        : DataEventPredicateReadEvents(filter, events, maxCount, counter), waitMutex(waitMutex), condVar(condVar) {}

    int matchAndProcess(const QueueCore::EventPtr& event) override {
        if (!filter.accepts(*event)) {
            return NoMatch;
        }
        events.push_back(event);
        if (++counter != maxCount) {
            return Taken;
        }
        // Passing through the reader's mutex orders the count before the reader's test of it:
        // a reader that has not begun to wait yet sees the count, one that waits is woken.
        { std::lock_guard<std::mutex> passage(waitMutex); }
        condVar.notify_one();
        return TakenFinished;
    }

private:
    std::mutex& waitMutex;
    std::condition_variable& condVar;
};

} // namespace

// Takes the queued events that a synchronous subscription wants, for one poll call; the poll
// runs the callbacks afterwards, once the engine's lock is released. Only the first
// subscription, in id order, whose filter matches receives an event.
class DataEventPredicatePoll : public DataEventPredicate {
public:
    using Subscriptions = std::map<std::string, QueueCore::SyncSubscription>;
    using Deliveries = std::list<QueueCore::PollDelivery>;

    DataEventPredicatePoll(std::size_t maxCount, std::atomic<std::size_t>& counter,
                           const Subscriptions& subscriptions, Deliveries& taken)
        : maxCount(maxCount), counter(counter), subscriptions(subscriptions), taken(taken) {}

    int matchAndProcess(const QueueCore::EventPtr& event) override {
        const std::shared_ptr<CallbackTarget>* target = firstMatch(*event);
        if (target == nullptr) {
            return NoMatch;
        }
        taken.emplace_back(event, *target);
        return ++counter == maxCount ? TakenCountReached : Taken;
    }

protected:
    const std::shared_ptr<CallbackTarget>* firstMatch(const QueuedEvent& event) const {
        for (const auto& entry : subscriptions) {
            if (entry.second.filter.accepts(event)) {
                return &entry.second.target;
            }
        }
        return nullptr;
    }

    const std::size_t maxCount;
    std::atomic<std::size_t>& counter;
    const Subscriptions& subscriptions;
    Deliveries& taken;
};

namespace {

// Registered while a poll waits: hands matching new events, with their callbacks, from the
// delivering thread to the polling thread.
class DataEventPredicatePollListener : public DataEventPredicatePoll {
public:
    DataEventPredicatePollListener(std::size_t maxCount, std::atomic<std::size_t>& counter,
                                   const Subscriptions& subscriptions, Deliveries& pending, std::mutex& waitMutex,
                                   std::condition_variable& condVar)
        : DataEventPredicatePoll(maxCount, counter, subscriptions, pending), waitMutex(waitMutex), condVar(condVar) {}

    int matchAndProcess(const QueueCore::EventPtr& event) override {
        const std::shared_ptr<CallbackTarget>* target = firstMatch(*event);
        if (target == nullptr) {
            return NoMatch;
        }
        const std::size_t n = ++counter;
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            taken.emplace_back(event, *target);
        }
        condVar.notify_one();
        return n == maxCount ? TakenFinished : Taken;
    }

private:
    std::mutex& waitMutex;
    std::condition_variable& condVar;
};

constexpr long maxWaitSliceMs = 24L * 3600 * 1000;

} // namespace

// Under the lock: the purge, then the walk over the queued events, then, unless `enough` says
// after the walk that the call wants no more, its listener registered under a new key, which it
// answers; empty when none was registered.
template <typename Enough, typename Listener>
std::string QueueCore::walkThenListen(DataEventPredicate& walk, Enough enough, Listener listener) {
    std::lock_guard<std::mutex> lock(queueMutex);
    purge(nowMillis());
    internalReadQueue(walk);
    if (enough()) {
        return std::string();
    }
    std::string key = util::newUUID();
    predicates[key] = listener();
    return key;
}

std::size_t QueueCore::takeEvents(const EventFilter& filter, std::vector<EventPtr>& taken, std::size_t maxCount,
                                  const std::chrono::milliseconds& timeout) {
    checkOpen();
    util::checkTimeout(timeout, [] { return "negative timeout given to readDataEvents"; });
    filter.check();
    // A close and the last owner's drop on other threads leave the engine to this call until it
    // has withdrawn its listener.
    const auto keep = engine.weak_from_this().lock();
    std::atomic<std::size_t> count{0};
    std::mutex waitMutex;
    std::condition_variable condVar;
    DataEventPredicateReadEvents walk(filter, taken, maxCount, count);
    const std::string key = walkThenListen(
        walk, [&] { return (maxCount != 0 && count == maxCount) || timeout.count() == 0; },
        [&] {
            return std::make_shared<DataEventPredicateReadEventsListener>(filter, taken, maxCount, count, waitMutex,
                                                                          condVar);
        });
    if (key.empty()) {
        return count;
    }
    try {
        if (beforeWait) {
            beforeWait();
        }
        const util::ClosableWaits::Wait wait(closing, waitMutex, condVar);
        if (wait) {
            const auto end = util::Deadline::after(timeout);
            std::unique_lock<std::mutex> lock(waitMutex);
            end.waitOn(condVar, lock, [&] { return (maxCount != 0 && count >= maxCount) || closing.closed(); });
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(queueMutex);
        predicates.erase(key);
        throw;
    }
    std::lock_guard<std::mutex> lock(queueMutex);
    predicates.erase(key);
    return count;
}

std::size_t QueueCore::runPoll(std::size_t maxCount, const std::chrono::milliseconds& timeout) {
    checkOpen();
    // On the wall clock, as the queue's event times are.
    const auto end = util::SystemDeadline::after(timeout);
    util::checkTimeout(timeout, [] { return "negative timeout given to poll"; });
    const auto keep = engine.weak_from_this().lock();
    const auto timeLeft = [&] {
        return timeout.count() == 0 || end.left() > std::chrono::system_clock::duration::zero();
    };
    std::atomic<std::size_t> accepted{0};
    std::list<PollDelivery> queued;
    std::list<PollDelivery> pending;
    std::mutex waitMutex;
    std::condition_variable condVar;
    DataEventPredicatePoll walk(maxCount, accepted, syncSubscriptions, queued);
    const std::string key = walkThenListen(
        walk, [&] { return (maxCount != 0 && accepted == maxCount) || timeout.count() == 0; },
        [&] {
            return std::make_shared<DataEventPredicatePollListener>(maxCount, accepted, syncSubscriptions, pending,
                                                                    waitMutex, condVar);
        });
    std::size_t delivered = 0;
    // Taken for a subscription that closed before its callback ran; they stay in `queued`,
    // which goes back to the queue at the end.
    std::size_t setBack = 0;
    try {
        for (auto next = queued.begin(); next != queued.end() && !closing.closed() && timeLeft();) {
            if (!next->second->open) {
                ++next;
                ++setBack;
                continue;
            }
            runPollCallback(*next);
            next = queued.erase(next);
            ++delivered;
        }
        if (!key.empty() && !closing.closed()) {
            if (beforeWait) {
                beforeWait();
            }
            const util::ClosableWaits::Wait wait(closing, waitMutex, condVar);
            while (wait && (maxCount == 0 || delivered + setBack < maxCount)) {
                const auto remaining = end.left();
                if (remaining <= std::chrono::system_clock::duration::zero()) {
                    break;
                }
                std::unique_lock<std::mutex> lock(waitMutex);
                if (pending.empty() && !closing.closed()) {
                    condVar.wait_for(lock, std::min(std::chrono::ceil<std::chrono::milliseconds>(remaining),
                                                    std::chrono::milliseconds(maxWaitSliceMs)));
                }
                if (closing.closed()) {
                    break;
                }
                if (pending.empty()) {
                    continue;
                }
                PollDelivery delivery = std::move(pending.front());
                pending.pop_front();
                lock.unlock();
                if (!delivery.second->open) {
                    queued.push_back(std::move(delivery));
                    ++setBack;
                    continue;
                }
                runPollCallback(delivery);
                ++delivered;
            }
        }
    } catch (...) {
        withdrawPollListener(key, waitMutex, pending, queued);
        throw;
    }
    withdrawPollListener(key, waitMutex, pending, queued);
    return delivered;
}

void QueueCore::runPollCallback(PollDelivery& delivery) {
    try {
        delivery.second->deliver(*delivery.first);
    } catch (const std::exception& e) {
        std::cerr << "Exception occurred in poll callback: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "Exception occurred in poll callback \n";
    }
}

// Ends a poll: the listener leaves the engine, and the events taken that the poll had no time
// left to deliver, queued ones and new ones, go back to the queue for the next read or poll.
void QueueCore::withdrawPollListener(const std::string& key, std::mutex& waitMutex, std::list<PollDelivery>& pending,
                                     std::list<PollDelivery>& queued) {
    if (key.empty() && queued.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!key.empty()) {
        predicates.erase(key);
    }
    for (auto& delivery : queued) {
        requeue(delivery.first);
    }
    queued.clear();
    std::lock_guard<std::mutex> waitLock(waitMutex);
    for (auto& delivery : pending) {
        requeue(delivery.first);
    }
    pending.clear();
}

} // namespace dov::kiv::ps::queue::detail

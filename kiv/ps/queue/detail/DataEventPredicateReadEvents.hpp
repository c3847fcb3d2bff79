#pragma once

#include <kiv/ps/queue/detail/DataEventPredicate.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace dov::kiv::ps::queue::detail {

// Takes the matching queued events for one readDataEvents call, into the caller's vector.
// It points into the call and owns nothing.
template <typename T, typename TImpl>
class DataEventPredicateReadEvents : public DataEventPredicate<T, TImpl> {
public:
    DataEventPredicateReadEvents(const DataEventFilter<T>* filter, std::vector<std::shared_ptr<DataEvent<T>>>* events,
                                 std::size_t maxCount, std::atomic<std::size_t>* counter, std::mutex* waitMutex,
                                 std::condition_variable* condVar)
        : filter(filter), events(events), maxCount(maxCount), counter(counter), waitMutex(waitMutex), condVar(condVar) {}

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, *filter)) {
            return NoMatch;
        }
        events->push_back(event);
        return ++*counter == maxCount ? TakenCountReached : Taken;
    }

protected:
    const DataEventFilter<T>* filter;
    std::vector<std::shared_ptr<DataEvent<T>>>* events;
    std::size_t maxCount;
    std::atomic<std::size_t>* counter;
    std::mutex* waitMutex;
    std::condition_variable* condVar;
};

// Registered while readDataEvents waits: takes matching new events on the delivering thread
// and wakes the reader once its count is reached.
template <typename T, typename TImpl>
class DataEventPredicateReadEventsListener : public DataEventPredicateReadEvents<T, TImpl> {
public:
    using DataEventPredicateReadEvents<T, TImpl>::DataEventPredicateReadEvents;

    int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, *this->filter)) {
            return NoMatch;
        }
        this->events->push_back(event);
        if (++*this->counter != this->maxCount) {
            return Taken;
        }
        // Passing through the reader's mutex orders the count before the reader's test of it:
        // a reader that has not begun to wait yet sees the count, one that waits is woken.
        { std::lock_guard<std::mutex> passage(*this->waitMutex); }
        this->condVar->notify_one();
        return TakenFinished;
    }
};

} // namespace dov::kiv::ps::queue::detail

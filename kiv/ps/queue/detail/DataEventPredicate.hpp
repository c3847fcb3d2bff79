#pragma once

#include <kiv/ps/queue/detail/EntityAccess.hpp>

#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>

#include <memory>

namespace dov::kiv::ps::queue::detail {

// Answers of matchAndProcess, which the insertion of a new event and the walks over the
// queue act on.
enum MatchResult : int {
    NoMatch = 0,           // not touched; offer the event to the next one
    MatchedKeep = 1,       // matched and signalled; the event stays available
    Taken = 2,             // matched and taken; the predicate wants more
    TakenCountReached = 3, // matched and taken; the predicate's count is reached
    TakenFinished = 4,     // matched and taken; the predicate is finished and leaves the engine
};

// A party waiting for data events: a reader, a poll or an asynchronous subscription.
template <typename T, typename TImpl>
class DataEventPredicate {
public:
    // None of the engine's predicates exposes its filter, so the filter-intersection check
    // compares only the filters of synchronous subscriptions.
    virtual std::unique_ptr<DataEventFilter<T>> getFilter() const { return nullptr; }
    virtual int matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) = 0;
    virtual ~DataEventPredicate() = default;

    // Runs the application callbacks owed for events this predicate took. The engine calls it
    // after it has released its locks, so that a callback may use its subscriber freely.
    virtual void runCallbacks() {}

    bool matches(const DataEvent<T>& event, const DataEventFilter<T>& filter) const {
        if (filter.instance) {
            const TImpl& instance = obtainImpl<T, TImpl>(*filter.instance);
            const std::shared_ptr<T>& data = event.getData();
            if (!data || !instance.keyEquals(obtainImpl<T, TImpl>(*data))) {
                return false;
            }
        }
        if (filter.instanceState != InstanceState::ANY && event.getInstanceState() != filter.instanceState) {
            return false;
        }
        return filter.instanceEvents.empty() || filter.instanceEvents.count(event.getInstanceEvent()) != 0;
    }

protected:
    DataEventPredicate() = default;
    DataEventPredicate(const DataEventPredicate&) = default;
    DataEventPredicate& operator=(const DataEventPredicate&) = default;
};

} // namespace dov::kiv::ps::queue::detail

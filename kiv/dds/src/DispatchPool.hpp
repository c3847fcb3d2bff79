#pragma once

#include <kiv/dds/detail/ps/SubscriptionReaderListener.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dov::kiv::dds::detail::ps {

class DispatchPool;

// The dispatches of one subscriber, run on the process's dispatch pool one after the other:
// a notice puts the queue in line once, however many come before it is served, and a queue is
// served by one worker at a time, so a subscriber's callbacks never overlap and keep the order
// of its samples. Who moves it from one state to the next:
//
//   state     entered by                                  left by
//   idle      start(); the end of a dispatch that found   notice(), on Fast DDS's thread: sets
//             no notice meanwhile                         pending and puts the queue in line
//   in line   notice(); the end of a dispatch that        a worker takes it
//             found one
//   served    a worker: busy, no lock of its own held     the end of the manager's onDataAvailable
//   stopped   stop(): the subscriber's close or its end   never
//
// `queued` holds from in line to the end of the dispatch: a notice that finds it set leaves the
// queue alone, and the dispatch looks at `pending` after it clears `queued` (both sequentially
// consistent, as the notice sets them in the other order), so no notice is lost.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    explicit DispatchQueue(log4cplus::Logger logger) : logger(std::move(logger)) {}

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // Starts the dispatches to `target`, unless they run already or have been stopped; throws,
    // with nothing started, when the pool has no worker and none can be made.
    void start(const std::shared_ptr<DispatchTarget>& target);

    // A data-available notice, on Fast DDS's threads: takes no lock of the queue, and the pool's
    // only when the queue is not in line yet.
    void notice() noexcept;

    // Ends the dispatches: once it returns, none starts. It waits for one under way, unless it
    // is called from a callback (on the worker that serves this queue, or on another, whose
    // callback the dispatch under way may be waiting for). Called again, it waits the same way
    // for a dispatch that an earlier stop from a callback left running. At the process's end it
    // waits until the end's deadline at the longest; in a forked child, where the workers do
    // not exist, not at all.
    void stop() noexcept;

private:
    friend class DispatchPool;

    log4cplus::Logger logger;
    std::mutex mutex;
    // Told when a dispatch ends.
    std::condition_variable idle;
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};
    // A notice not dispatched yet; set without `mutex`.
    std::atomic<bool> pending{false};
    // In line or served.
    std::atomic<bool> queued{false};
    // A dispatch under way, on `runner`.
    bool busy = false;
    std::thread::id runner;
    std::weak_ptr<DispatchTarget> target;
};

// The threads that run the dispatches of every subscriber of the process: as many as the
// processors the process may run on (at least four), made as subscribers start their dispatches, never more than
// subscribers have their dispatches started at one time. A worker takes the queue first in line, runs its dispatch and puts it back at
// the end of the line when notices came meanwhile, so that one busy subscriber does not keep
// the others waiting; a callback that blocks holds up its own subscriber and its worker, and
// when every worker is held the other subscribers wait. Never destroyed: a worker may still
// run when the statics go. The process's end stops the workers and joins those that end by
// its deadline; one still dispatching then is left to the process.
class DispatchPool {
public:
    // One pool in the process, whichever binding library asks: it lives in the compiled core,
    // which every binding library links.
    static DispatchPool& instance();

    DispatchPool(const DispatchPool&) = delete;
    DispatchPool& operator=(const DispatchPool&) = delete;

    // The name each worker carries (pthread_setname_np).
    static constexpr const char* threadName = "dds-dispatch";

    // The most workers the pool makes.
    std::size_t size() const noexcept { return limit; }

    // The workers made so far.
    std::size_t workers();

    // Samples that follow each other closely (a burst, or a reply to what the last callback
    // sent) come within a few tens of microseconds, and waking a sleeping worker costs the
    // notifier a system call and the sample the scheduler's delay, several times the dispatch
    // itself. So after a dispatch a worker looks for a queue in line that long before it
    // sleeps, as long as such looks pay (see run).
    static constexpr std::chrono::microseconds spinFor{50};

private:
    DispatchPool();

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    class AtExit;

    // A queue's start: one worker more, while fewer run than queues are started and not
    // stopped and than the pool's size; throws when the pool has none and none can be made.
    void started();
    // A started queue's stop. Workers stay once made.
    void stopped() noexcept;
    // A worker's place to sleep, woken on its own (see wakeFor).
    struct Sleeper {
        std::condition_variable wake;
        // Taken from `sleepers` and told to look at the line; under `mutex`.
        bool told = false;
    };

    // Puts `queue` in line; nothing once the pool has stopped.
    void schedule(std::shared_ptr<DispatchQueue> queue);
    // The sleeping worker to wake for the line, if one is to be; counts it as waking. Under
    // `mutex`.
    Sleeper* wakeFor();
    void run(Sleeper& self);
    enum class Outcome { DONE, AGAIN, STOP };
    // Runs one dispatch of `queue`: AGAIN when a notice came meanwhile and the queue, still
    // queued, goes back in line; STOP when the process is ending and the worker is to stop.
    Outcome serve(const std::shared_ptr<DispatchQueue>& queue);
    bool spin(std::chrono::steady_clock::time_point until) const;
    bool noticesShareThisProcessor() const;
    void endAtExit(std::chrono::steady_clock::time_point deadline) noexcept;

    const std::size_t limit;
    log4cplus::Logger logger;
    std::mutex mutex;
    std::deque<std::shared_ptr<DispatchQueue>> line;
    // The length of `line`, read without `mutex` by the spin.
    std::atomic<std::size_t> inLine{0};
    std::atomic<bool> stopping{false};
    // The workers asleep, the one that went to sleep last at the back.
    std::vector<Sleeper*> sleepers;
    // Sleeping workers told to wake that have not looked at the line yet.
    std::size_t waking = 0;
    // Workers looking for the next queue after a dispatch (spin), between their dispatch and the
    // look at the line under `mutex` that follows it.
    std::size_t lookers = 0;
    // Whether the last look found a queue, and when a worker last found the line empty (run).
    bool looksPay = true;
    std::chrono::steady_clock::time_point idleSince;
    // The queues started and not stopped.
    std::size_t queues = 0;
    std::vector<Worker> running;
    std::shared_ptr<AtExit> atExit;
    // The processor the last notice came from, -1 when unknown.
    std::atomic<int> noticeProcessor{-1};

    friend class DispatchQueue;
};

} // namespace dov::kiv::dds::detail::ps

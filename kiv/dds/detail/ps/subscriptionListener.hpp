#pragma once

#include <kiv/dds/detail/ps/CallbackScope.hpp>

#include <dov/kiv/dds/detail/ProcessEnd.hpp>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>

#include <sched.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The dispatch thread of a DDS subscriber (SubscriptionReaderListener::DispatchThread) and who
// moves it from one state to the next:
//
//   state        entered by                                 left by
//   not started  the listener's construction                start() at the first asynchronous or
//                                                           notifier registration; stop()
//   spinning     the end of a dispatch, when notices have   on_data_available (Fast DDS) sets
//                come close together and the last one      pending; stop() sets stopping; the
//                came from another processor: for at most  bound passes: the thread sleeps
//                spinFor the thread looks at `pending`
//                and `stopping` without sleeping
//   sleeping     start(); the end of a dispatch or of the   on_data_available sets pending and,
//                spin: the thread sets `sleeping` and       finding `sleeping`, clears it and
//                waits on `wakeup`                          wakes the thread under `mutex`;
//                                                           stop() sets stopping
//   dispatching  the thread, for a pending notice: busy,    the end of the manager's
//                no lock of its own held                    onDataAvailable
//   stopping     stop(): the subscriber's close or its end  the thread, once the dispatch under
//                at the process's end                       way has ended
//   finished     the thread as it returns                   stop() joins it; from a callback
//                                                           EndingThreads adopts it; past the
//                                                           process end's deadline or in a forked
//                                                           child it is abandoned
//
// on_data_available takes no lock unless the thread sleeps: a notice that comes while the
// thread dispatches or spins costs Fast DDS's thread three atomic operations and no system
// call. The thread stops spinning after a spin that found no notice and starts again after a
// sleep shorter than a spin, so that a sparse stream costs no processor time for spins.
// No notice is lost between the spin and the sleep: before each wait the thread sets `sleeping`
// and then looks at `pending` a last time under `mutex`, and a notice sets `pending` before it
// looks at `sleeping` (both sequentially consistent), so at least one of them sees the other.
//
// Lock order: a lock is taken only while holding those above it, never those below.
//   1. SubscriptionManager::syncMutex  poll's batch, held while its callbacks run (recursive)
//   2. ReaderLife's mutex              a subscriber's registration and close
//   3. SubscriptionManager::registryMutex
//   4. DispatchThread::mutex           start() under a registration's registryMutex
// No other lock of the binding is held while a callback runs; the held-back samples' and the
// wait gate's locks are taken with none of these held.

// The dispatch threads that no close could join: the dispatch thread of a subscriber closed
// from a callback, which is joined by nobody. Each kept thread is joined by the next one kept
// after it has ended, and by the process's end, which joins those that end by its deadline
// and leaves the others to the process (see ProcessEnd). Never destroyed: a kept thread may
// still be running when the statics go.
class EndingThreads {
public:
    static EndingThreads& instance() {
        static auto* threads = [] {
            auto* made = new EndingThreads;
            ProcessEnd::enlist(made->atExit);
            return made;
        }();
        return *threads;
    }

    EndingThreads(const EndingThreads&) = delete;
    EndingThreads& operator=(const EndingThreads&) = delete;

    // Keeps `thread`, which sets `ended` as it ends, to be joined; when that fails (no memory),
    // `thread` is left to the caller.
    void adopt(std::thread& thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard<std::mutex> lock(mutex);
        joinEnded();
        threads.reserve(threads.size() + 1);
        threads.push_back(Entry{std::move(thread), std::move(ended)});
    }

    // Keeps a thread that can never be joined (one the fork did not copy, or one still
    // dispatching when the process ends) for the rest of the process.
    void abandon(std::thread& thread) noexcept {
        try {
            std::lock_guard<std::mutex> lock(mutex);
            abandoned.reserve(abandoned.size() + 1);
            abandoned.push_back(std::move(thread));
        } catch (...) {
            thread.detach();
        }
    }

private:
    EndingThreads() = default;

    // The process's end: joins the kept threads that have ended by `deadline`.
    class AtExit : public ProcessEnd::Part {
    public:
        bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept override {
            try {
                EndingThreads::instance().joinBy(deadline);
            } catch (...) {
            }
            return true;
        }
    };

    void joinBy(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            joinEnded();
            if (threads.empty() || std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    }

    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    void joinEnded() {
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->ended->load()) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex;
    std::vector<Entry> threads;
    std::vector<std::thread> abandoned;
    const std::shared_ptr<AtExit> atExit = std::make_shared<AtExit>();
};

// The reader listener of a DDS subscriber and the thread that dispatches its samples to the
// asynchronous and notifier subscriptions. Fast DDS calls the listener with the reader's lock
// held, and on the writer's own thread (inside its write, under the writer's lock) when the
// writer is in the same process: a callback run there that publishes, on any thread, would
// take those locks in the opposite order to a write of another thread. So the listener only
// wakes the dispatch thread, and every callback runs there, holding no lock of Fast DDS or of
// the binding.
//
// The thread starts with the first asynchronous or notifier registration and ends with the
// subscriber's close, which waits for a dispatch under way unless it is made from a callback.
// The listener is made before the DataReader and kept by the reader's deleter, so that it
// outlives the reader whatever Fast DDS's threads still hold; the dispatch thread keeps what
// it uses, so that a callback may close or drop the subscriber it serves.
template <typename Manager>
class SubscriptionReaderListener : public eprosima::fastdds::dds::DataReaderListener {
public:
    SubscriptionReaderListener()
        : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")), dispatcher(std::make_shared<DispatchThread>()) {
        dispatcher->logger = logger;
    }

    ~SubscriptionReaderListener() override { stop(); }

    SubscriptionReaderListener(const SubscriptionReaderListener&) = delete;
    SubscriptionReaderListener& operator=(const SubscriptionReaderListener&) = delete;

    // Starts the dispatches to `manager`, unless they run already or have been stopped; throws,
    // with nothing started, when no thread can be made.
    void start(const std::shared_ptr<Manager>& manager) {
        std::lock_guard<std::mutex> lock(dispatcher->mutex);
        if (dispatcher->stopping || dispatcher->thread.joinable()) {
            return;
        }
        auto ended = std::make_shared<std::atomic<bool>>(false);
        dispatcher->manager = manager;
        // A notice before the first registration has nothing to serve; the samples it told of
        // are dispatched with the next one.
        dispatcher->pending.store(false);
        dispatcher->thread = std::thread([shared = dispatcher, ended] {
            run(*shared);
            ended->store(true);
            const std::lock_guard<std::mutex> lock(shared->mutex);
            shared->finished = true;
            shared->idle.notify_all();
        });
        dispatcher->ended = std::move(ended);
    }

    // Ends the dispatches: once it returns, none starts. It waits for one under way, unless it
    // is called from a callback: the dispatch thread itself cannot wait for its own end, and a
    // callback on another thread may be waiting for this one. Called again, it waits the same
    // way for a dispatch that an earlier stop from a callback left running. At the process's
    // end it waits until the end's deadline at the longest; in a forked child, where the thread
    // does not exist, not at all.
    void stop() noexcept {
        if (ProcessEnd::forkedChild()) {
            // The thread and whatever waited on the dispatch's locks stayed in the parent: the
            // locks are left untouched, as the thread is.
            if (dispatcher->thread.joinable()) {
                EndingThreads::instance().abandon(dispatcher->thread);
            }
            return;
        }
        std::thread ending;
        std::shared_ptr<std::atomic<bool>> ended;
        {
            std::unique_lock<std::mutex> lock(dispatcher->mutex);
            dispatcher->stopping.store(true);
            dispatcher->manager.reset();
            dispatcher->wakeup.notify_all();
            if (!dispatcher->thread.joinable()) {
                if (!onDispatchThread() && !CallbackScope::inside()) {
                    ProcessEnd::wait(dispatcher->idle, lock, [this] { return !dispatcher->busy; });
                }
                return;
            }
            ending = std::move(dispatcher->thread);
            ended = std::move(dispatcher->ended);
        }
        if (ending.get_id() != std::this_thread::get_id() && !CallbackScope::inside()) {
            std::unique_lock<std::mutex> lock(dispatcher->mutex);
            if (ProcessEnd::wait(dispatcher->idle, lock, [this] { return dispatcher->finished; })) {
                lock.unlock();
                ending.join();
            } else {
                EndingThreads::instance().abandon(ending);
            }
            return;
        }
        try {
            EndingThreads::instance().adopt(ending, std::move(ended));
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Cannot keep the dispatch thread of a closed subscriber: " << e.what());
            if (ending.joinable()) {
                ending.detach();
            }
        }
    }

    // Runs on Fast DDS's threads, under the reader's lock (and the writer's, in process): only
    // a thread that sleeps is woken, and only by the first notice since it fell asleep.
    void on_data_available(eprosima::fastdds::dds::DataReader*) override {
        dispatcher->noticeProcessor.store(::sched_getcpu(), std::memory_order_relaxed);
        dispatcher->pending.store(true);
        if (dispatcher->sleeping.exchange(false)) {
            const std::lock_guard<std::mutex> lock(dispatcher->mutex);
            dispatcher->wakeup.notify_one();
        }
    }

    // Waking a sleeping thread costs the notifying thread a system call and the sample the
    // time the scheduler takes to run the woken one, several times what the dispatch itself
    // costs. Samples that follow each other closely (a burst, or a reply to what the last
    // callback sent) come within a few tens of microseconds, so after a dispatch the thread
    // looks for a notice that long before it sleeps, as long as such looks pay (see run). A
    // close ends the spin at once.
    static constexpr std::chrono::microseconds spinFor{50};

    void on_requested_deadline_missed(eprosima::fastdds::dds::DataReader*,
                                      const eprosima::fastdds::dds::RequestedDeadlineMissedStatus&) override {
        LOG4CPLUS_WARN(logger, "on_requested_deadline_missed");
    }

    void on_requested_incompatible_qos(eprosima::fastdds::dds::DataReader*,
                                       const eprosima::fastdds::dds::RequestedIncompatibleQosStatus&) override {
        LOG4CPLUS_WARN(logger, "Requested incompatible QoS ");
    }

    void on_subscription_matched(eprosima::fastdds::dds::DataReader*,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus&) override {}
    void on_liveliness_changed(eprosima::fastdds::dds::DataReader*,
                               const eprosima::fastdds::dds::LivelinessChangedStatus&) override {}
    void on_sample_rejected(eprosima::fastdds::dds::DataReader*,
                            const eprosima::fastdds::dds::SampleRejectedStatus&) override {}
    void on_sample_lost(eprosima::fastdds::dds::DataReader*, const eprosima::fastdds::dds::SampleLostStatus&) override {}

private:
    // What the listener and its dispatch thread share; the thread keeps it to its end.
    struct DispatchThread {
        std::mutex mutex;
        std::condition_variable wakeup;
        // Told when a dispatch ends and when the thread ends.
        std::condition_variable idle;
        // A data-available notice not dispatched yet; set without `mutex`.
        std::atomic<bool> pending{false};
        // The thread waits on `wakeup`, or is about to: the next notice wakes it.
        std::atomic<bool> sleeping{false};
        // Set under `mutex`, and read without it by the spin.
        std::atomic<bool> stopping{false};
        // The processor the last notice came from, -1 when unknown.
        std::atomic<int> noticeProcessor{-1};
        // A dispatch under way.
        bool busy = false;
        bool finished = false;
        std::thread::id runner;
        std::weak_ptr<Manager> manager;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
        log4cplus::Logger logger;
    };

    // One dispatch per notice seen, with the notices that came meanwhile folded into the next
    // one. The manager is shared for each dispatch; letting it go may destroy it, and the
    // dispatch may have let go of the last reference to the subscriber, whose close then stops
    // this loop.
    static void run(DispatchThread& shared) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.runner = std::this_thread::get_id();
        bool dispatched = false;
        // Whether the last look for a notice found one, or the last sleep was shorter than a
        // look: in a sparse stream the thread stops looking and sleeps at once.
        bool looking = true;
        std::chrono::steady_clock::time_point idleSince;
        for (;;) {
            if (dispatched) {
                idleSince = std::chrono::steady_clock::now();
                if (looking && !noticesShareThisProcessor(shared)) {
                    lock.unlock();
                    looking = spin(shared, idleSince + spinFor);
                    lock.lock();
                }
            }
            // Set again before each wait: a notice clears it as it wakes the thread, and a wake-up
            // may find no notice (one already dispatched, or none at all).
            bool slept = false;
            while (!shared.pending.load() && !shared.stopping.load()) {
                shared.sleeping.store(true);
                if (shared.pending.load() || shared.stopping.load()) {
                    break;
                }
                shared.wakeup.wait(lock);
                slept = true;
            }
            shared.sleeping.store(false);
            if (shared.stopping.load()) {
                return;
            }
            if (slept && dispatched) {
                looking = std::chrono::steady_clock::now() - idleSince <= spinFor;
            }
            shared.pending.store(false);
            dispatched = true;
            {
                const ProcessEnd::Busy underWay;
                if (!underWay.started()) {
                    return;
                }
                shared.busy = true;
                std::shared_ptr<Manager> manager = shared.manager.lock();
                lock.unlock();
                if (manager) {
                    try {
                        manager->onDataAvailable();
                    } catch (const std::exception& e) {
                        LOG4CPLUS_ERROR(shared.logger, "Subscription dispatch failed: " << e.what());
                    } catch (...) {
                        LOG4CPLUS_ERROR(shared.logger, "Subscription dispatch failed with an unknown exception");
                    }
                }
                manager.reset();
                lock.lock();
                shared.busy = false;
                shared.idle.notify_all();
            }
        }
    }

    // Looks for a notice or a stop until `until`; whether one came.
    static bool spin(const DispatchThread& shared, std::chrono::steady_clock::time_point until) {
        do {
            for (int i = 0; i < 64; ++i) {
                if (shared.pending.load(std::memory_order_relaxed) || shared.stopping.load(std::memory_order_relaxed)) {
                    return true;
                }
                relax();
            }
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // Whether the last notice came from a thread on this thread's processor: on a machine with
    // every processor taken, the scheduler wakes the thread where its notifier runs, and a look
    // for the next notice there would only keep the notifier from writing it.
    static bool noticesShareThisProcessor(const DispatchThread& shared) {
        const int here = ::sched_getcpu();
        return here >= 0 && here == shared.noticeProcessor.load(std::memory_order_relaxed);
    }

    // Tells the processor that this thread waits on a memory location, so that it lends its
    // resources to the other hardware thread of the core meanwhile.
    static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    bool onDispatchThread() const { return dispatcher->runner == std::this_thread::get_id(); }

    log4cplus::Logger logger;
    const std::shared_ptr<DispatchThread> dispatcher;
};

} // namespace dov::kiv::dds::detail::ps

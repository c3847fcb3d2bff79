#pragma once

#include <kiv/dds/detail/ps/CallbackScope.hpp>

#include <dov/kiv/dds/detail/ProcessEnd.hpp>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>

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
//   waiting      start(); the end of each dispatch          on_data_available (Fast DDS) sets
//                                                           pending; stop() sets stopping
//   dispatching  the thread, for a pending notice: busy,    the end of the manager's
//                no lock of its own held                    onDataAvailable
//   stopping     stop(): the subscriber's close or its end  the thread, once the dispatch under
//                at the process's end                       way has ended
//   finished     the thread as it returns                   stop() joins it; from a callback
//                                                           EndingThreads adopts it; past the
//                                                           process end's deadline or in a forked
//                                                           child it is abandoned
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
        dispatcher->pending = false;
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
            dispatcher->stopping = true;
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

    void on_data_available(eprosima::fastdds::dds::DataReader*) override {
        std::lock_guard<std::mutex> lock(dispatcher->mutex);
        dispatcher->pending = true;
        dispatcher->wakeup.notify_one();
    }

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
        // A data-available notice not dispatched yet.
        bool pending = false;
        bool stopping = false;
        // A dispatch under way.
        bool busy = false;
        bool finished = false;
        std::thread::id runner;
        std::weak_ptr<Manager> manager;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
        log4cplus::Logger logger;
    };

    // One dispatch per wake-up, with the notices that came meanwhile folded into the next one.
    // The manager is shared for each dispatch; letting it go may destroy it, and the dispatch
    // may have let go of the last reference to the subscriber, whose close then stops this loop.
    static void run(DispatchThread& shared) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.runner = std::this_thread::get_id();
        for (;;) {
            shared.wakeup.wait(lock, [&shared] { return shared.pending || shared.stopping; });
            if (shared.stopping) {
                return;
            }
            shared.pending = false;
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

    bool onDispatchThread() const { return dispatcher->runner == std::this_thread::get_id(); }

    log4cplus::Logger logger;
    const std::shared_ptr<DispatchThread> dispatcher;
};

} // namespace dov::kiv::dds::detail::ps

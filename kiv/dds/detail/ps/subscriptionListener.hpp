#pragma once

#include <kiv/dds/detail/ps/CallbackScope.hpp>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// The dispatch threads that no close could join, and the dispatches under way. A dispatch may
// end with the teardown of its subscriber (a callback let go of the last reference, or the
// application did while a callback ran), and the dispatch thread of a subscriber closed from a
// callback is joined by nobody. When the process ends (or the library holding this code is
// unloaded) the registry waits for the dispatches under way and joins those threads, before
// the statics of Fast DDS go: they were made before this registry, which is made before the
// first dispatch thread starts. Until then each kept thread is joined by the next one kept
// after it has ended.
class EndingThreads {
public:
    static EndingThreads& instance() {
        static EndingThreads threads;
        return threads;
    }

    EndingThreads(const EndingThreads&) = delete;
    EndingThreads& operator=(const EndingThreads&) = delete;

    ~EndingThreads() {
        exiting = true;
        std::unique_lock<std::mutex> lock(mutex);
        drained.wait(lock, [this] { return dispatching.load() == 0; });
        for (auto& entry : threads) {
            entry.thread.join();
        }
    }

    // One dispatch under way, from the wake-up of its thread until it has let go of all it held.
    class Dispatch {
    public:
        explicit Dispatch(EndingThreads& registry) noexcept : registry(registry) { ++registry.dispatching; }
        ~Dispatch() {
            if (registry.dispatching.fetch_sub(1) == 1 && registry.exiting.load()) {
                const std::lock_guard<std::mutex> lock(registry.mutex);
                registry.drained.notify_all();
            }
        }
        Dispatch(const Dispatch&) = delete;
        Dispatch& operator=(const Dispatch&) = delete;

    private:
        EndingThreads& registry;
    };

    // Keeps `thread`, which sets `ended` as it ends, to be joined.
    void adopt(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard<std::mutex> lock(mutex);
        joinEnded();
        threads.push_back(Entry{std::move(thread), std::move(ended)});
    }

private:
    EndingThreads() = default;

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
    std::condition_variable drained;
    std::atomic<int> dispatching{0};
    std::atomic<bool> exiting{false};
    std::vector<Entry> threads;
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
        : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")), dispatch(std::make_shared<Dispatch>()) {
        dispatch->logger = logger;
    }

    ~SubscriptionReaderListener() override { stop(); }

    SubscriptionReaderListener(const SubscriptionReaderListener&) = delete;
    SubscriptionReaderListener& operator=(const SubscriptionReaderListener&) = delete;

    // Starts the dispatches to `manager`, unless they run already or have been stopped; throws,
    // with nothing started, when no thread can be made.
    void start(const std::shared_ptr<Manager>& manager) {
        std::lock_guard<std::mutex> lock(dispatch->mutex);
        if (dispatch->stopping || dispatch->thread.joinable()) {
            return;
        }
        EndingThreads::instance();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        dispatch->manager = manager;
        // A notice before the first registration has nothing to serve; the samples it told of
        // are dispatched with the next one.
        dispatch->pending = false;
        dispatch->thread = std::thread([shared = dispatch, ended] {
            run(*shared);
            ended->store(true);
        });
        dispatch->ended = std::move(ended);
    }

    // Ends the dispatches: once it returns, none starts. It waits for one under way, unless it
    // is called from a callback: the dispatch thread itself cannot wait for its own end, and a
    // callback on another thread may be waiting for this one.
    void stop() noexcept {
        std::thread ending;
        std::shared_ptr<std::atomic<bool>> ended;
        {
            std::lock_guard<std::mutex> lock(dispatch->mutex);
            dispatch->stopping = true;
            dispatch->manager.reset();
            dispatch->wakeup.notify_all();
            if (!dispatch->thread.joinable()) {
                return;
            }
            ending = std::move(dispatch->thread);
            ended = std::move(dispatch->ended);
        }
        if (ending.get_id() != std::this_thread::get_id() && !CallbackScope::inside()) {
            ending.join();
            return;
        }
        try {
            EndingThreads::instance().adopt(std::move(ending), std::move(ended));
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Cannot keep the dispatch thread of a closed subscriber: " << e.what());
            if (ending.joinable()) {
                ending.detach();
            }
        }
    }

    void on_data_available(eprosima::fastdds::dds::DataReader*) override {
        std::lock_guard<std::mutex> lock(dispatch->mutex);
        dispatch->pending = true;
        dispatch->wakeup.notify_one();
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
    struct Dispatch {
        std::mutex mutex;
        std::condition_variable wakeup;
        // A data-available notice not dispatched yet.
        bool pending = false;
        bool stopping = false;
        std::weak_ptr<Manager> manager;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
        log4cplus::Logger logger;
    };

    // One dispatch per wake-up, with the notices that came meanwhile folded into the next one.
    // The manager is shared for each dispatch; letting it go may destroy it, and the dispatch
    // may have let go of the last reference to the subscriber, whose close then stops this loop.
    static void run(Dispatch& shared) {
        std::unique_lock<std::mutex> lock(shared.mutex);
        for (;;) {
            shared.wakeup.wait(lock, [&shared] { return shared.pending || shared.stopping; });
            if (shared.stopping) {
                return;
            }
            shared.pending = false;
            {
                const EndingThreads::Dispatch underWay(EndingThreads::instance());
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
            }
            lock.lock();
        }
    }

    log4cplus::Logger logger;
    const std::shared_ptr<Dispatch> dispatch;
};

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// Threads that let go of what the thread holding it cannot. Each is joined by the next one
// started after it has ended, and those still there when the process ends (or the library
// holding this code is unloaded), before the statics of Fast DDS go: they were made before
// this registry, which is made at its first use.
class ReleaseThreads {
public:
    static ReleaseThreads& instance() {
        static ReleaseThreads threads;
        return threads;
    }

    ReleaseThreads(const ReleaseThreads&) = delete;
    ReleaseThreads& operator=(const ReleaseThreads&) = delete;

    ~ReleaseThreads() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& entry : threads) {
            entry.thread.join();
        }
    }

    // Runs `release` on a thread of its own; throws, with nothing started, when no thread can be.
    void start(void (*release)(void*), void* what) {
        std::lock_guard<std::mutex> lock(mutex);
        joinEnded();
        threads.reserve(threads.size() + 1);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        threads.push_back(Entry{std::thread([release, what, ended] {
                                    release(what);
                                    ended->store(true);
                                }),
                                ended});
    }

private:
    ReleaseThreads() = default;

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
};

// The reader listener of a DDS subscriber. It is made before the DataReader and kept by the
// reader's deleter, so that it outlives the reader whatever Fast DDS's listener thread still
// holds; the subscription manager binds itself to it while it lives. Unbinding waits for a
// dispatch that runs on another thread, so that no callback runs once a close has returned.
// Nothing a dispatch throws reaches Fast DDS's thread.
template <typename Manager>
class SubscriptionReaderListener : public eprosima::fastdds::dds::DataReaderListener {
public:
    SubscriptionReaderListener() : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")) {}
    ~SubscriptionReaderListener() override = default;

    SubscriptionReaderListener(const SubscriptionReaderListener&) = delete;
    SubscriptionReaderListener& operator=(const SubscriptionReaderListener&) = delete;

    void bind(Manager& manager) {
        std::lock_guard<std::mutex> lock(gate);
        bound = &manager;
    }

    // Ends the dispatches to the manager and hands the caller's share of it back. Called from
    // a callback of the manager's own dispatch (a callback that closes its subscriber), it
    // cannot wait for that dispatch: the share is then kept here and let go of, on a thread of
    // its own, when the dispatch has unwound.
    std::shared_ptr<Manager> unbind(std::shared_ptr<Manager> manager) {
        if (dispatching.load() == std::this_thread::get_id()) {
            bound = nullptr;
            retired = std::move(manager);
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(gate);
        bound = nullptr;
        return manager;
    }

    void on_data_available(eprosima::fastdds::dds::DataReader*) override {
        std::shared_ptr<Manager> done;
        {
            std::lock_guard<std::mutex> lock(gate);
            if (bound == nullptr) {
                return;
            }
            dispatching.store(std::this_thread::get_id());
            try {
                bound->onDataAvailable();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger, "Subscription callback failed: " << e.what());
            } catch (...) {
                LOG4CPLUS_ERROR(logger, "Subscription callback failed with an unknown exception");
            }
            dispatching.store(std::thread::id());
            done = std::move(retired);
        }
        if (done) {
            letGoElsewhere(std::move(done));
        }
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
    // The manager of a subscriber closed from its own callback holds the last share of the
    // reader. Deleting a reader waits until the deliveries to it have ended, and a delivery
    // from a writer of the same process runs on the writer's thread, here: the share goes on a
    // thread of its own, whose deletion goes on once this delivery has returned.
    void letGoElsewhere(std::shared_ptr<Manager> done) noexcept {
        auto parcel = std::make_unique<std::shared_ptr<Manager>>(std::move(done));
        try {
            ReleaseThreads::instance().start([](void* gone) { delete static_cast<std::shared_ptr<Manager>*>(gone); },
                                             parcel.get());
            parcel.release();
        } catch (const std::exception& e) {
            // Kept rather than deleted here, where the deletion would wait for ever.
            LOG4CPLUS_ERROR(logger, "Cannot delete the reader of a subscriber closed from its callback: " << e.what());
            std::lock_guard<std::mutex> lock(gate);
            retired = std::move(*parcel);
        }
    }

    log4cplus::Logger logger;
    std::mutex gate;
    Manager* bound = nullptr;
    std::atomic<std::thread::id> dispatching{};
    std::shared_ptr<Manager> retired;
};

} // namespace dov::kiv::dds::detail::ps

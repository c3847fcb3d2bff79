#pragma once

#include <kiv/dds/detail/ps/DdsDataEvent.hpp>
#include <kiv/dds/detail/ps/SubscriberAccess.hpp>
#include <kiv/dds/detail/ps/SubscriptionRegistry.hpp>

#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include <log4cplus/loggingmacros.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dov::kiv::dds::detail::ps {

namespace detail {

// Runs an application callback on the listener thread: whatever it throws is logged and goes
// no further, so that neither Fast DDS nor the other subscriptions see it.
template <typename F>
void guarded(const log4cplus::Logger& logger, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger, "Subscription callback failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger, "Subscription callback failed");
    }
}

} // namespace detail

// Tells every notifier whose filter some sample in the reader matches, once. The samples are
// read, not taken: they stay for the application to read through its subscriber. A read
// lends at most a reader's "samples per read" at once, so the read goes on over the samples
// not read yet until every notifier has matched or the reader has no more.
template <typename T, typename ST>
void dispatchToNotifiers(const SubscriberAccess<T>& access) {
    using Sample = typename ST::DdsType;
    auto records = access.registry->notifierRecords();
    std::vector<bool> matched(records.size(), false);
    std::size_t remaining = records.size();
    bool first = true;
    while (remaining > 0) {
        LoanedBatch<Sample> batch(access.reader, access.logger,
                                  "Subscription manager listener failed to return loaned data back to the middle-layer");
        const int32_t code = batch.read(-1, first ? states::ANY_SAMPLE : states::NOT_READ, states::ANY_VIEW,
                                        states::ANY_INSTANCE);
        first = false;
        if (code == retcode::NO_DATA) {
            break;
        }
        if (code != retcode::OK) {
            if (access.logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
                LOG4CPLUS_ERROR(access.logger, "errMsg:Subscription manager failed to read data when dispatching "
                                               "to notifiers code:"
                                                   << code);
            }
            break;
        }
        for (std::size_t r = 0; r < records.size(); ++r) {
            if (matched[r]) {
                continue;
            }
            for (int32_t i = 0; i < batch.length(); ++i) {
                if (filterAccepts<T, ST>(records[r]->filter, batch.sample(i), batch.info(i))) {
                    matched[r] = true;
                    --remaining;
                    break;
                }
            }
        }
    }
    for (std::size_t r = 0; r < records.size(); ++r) {
        if (matched[r] && records[r]->callback) {
            detail::guarded(access.logger, [&] { records[r]->call(*access.subscriber); });
        }
    }
}

// Takes every sample not read yet, one at a time, and offers each sample with data to every
// asynchronous subscription whose filter accepts it and for which it is young enough.
template <typename T, typename ST>
void dispatchToListeners(const SubscriberAccess<T>& access) {
    using Sample = typename ST::DdsType;
    const auto records = access.registry->asyncRecords();
    Sample sample{};
    eprosima::fastdds::dds::SampleInfo info;
    while (access.reader->take_next_sample(&sample, &info) == retcode::OK) {
        if (!info.valid_data) {
            continue;
        }
        for (const auto& record : records) {
            if (!record->isOpen() || !record->callback || !deliverable(access, info) ||
                !filterAccepts<T, ST>(record->filter, sample, info)) {
                continue;
            }
            detail::guarded(access.logger, [&] {
                const DdsDataEvent<T> event(viewOf<ST>(sample), true, record->filter.instanceState,
                                            instanceEventFrom(info), sourceSeconds(info));
                record->call(*access.subscriber, event);
            });
        }
    }
}

// What the reader's listener runs when data is available: notifiers first, then the
// asynchronous subscriptions. Nothing it raises reaches the Fast DDS thread.
template <typename T, typename ST>
void dispatchDataAvailable(const SubscriberAccess<T>& access) {
    detail::guarded(access.logger, [&] {
        if (access.registry->hasNotifiers()) {
            dispatchToNotifiers<T, ST>(access);
        }
        if (access.registry->hasAsync()) {
            dispatchToListeners<T, ST>(access);
        }
    });
}

// The reader's listener. It dispatches with its own copy of the subscriber's access, so that a
// dispatch under way keeps the reader and the registry alive, and stop() waits for such a
// dispatch unless it is called from inside it.
template <typename T, typename ST>
class SubscriptionReaderListener final : public eprosima::fastdds::dds::DataReaderListener {
public:
    explicit SubscriptionReaderListener(SubscriberAccess<T> access)
        : state(std::make_shared<State>(std::move(access))) {}

    ~SubscriptionReaderListener() override = default;

    void on_data_available(eprosima::fastdds::dds::DataReader*) override {
        const auto current = state;
        const std::lock_guard<std::recursive_mutex> lock(current->busy);
        if (current->stopped) {
            return;
        }
        current->dispatching = std::this_thread::get_id();
        const SubscriberAccess<T> access = current->access;
        dispatchDataAvailable<T, ST>(access);
        current->dispatching = std::thread::id();
    }

    // No dispatch starts after this, and none is running on another thread when it returns.
    void stop() {
        const auto current = state;
        if (current->dispatching.load() == std::this_thread::get_id()) {
            current->stopped = true;
            return;
        }
        const std::lock_guard<std::recursive_mutex> lock(current->busy);
        current->stopped = true;
    }

private:
    struct State {
        explicit State(SubscriberAccess<T> access) : access(std::move(access)) {}
        std::recursive_mutex busy;
        std::atomic<std::thread::id> dispatching{};
        std::atomic<bool> stopped{false};
        const SubscriberAccess<T> access;
    };
    std::shared_ptr<State> state;
};

} // namespace dov::kiv::dds::detail::ps

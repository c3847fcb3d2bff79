#pragma once

#include <kiv/dds/detail/binding/Sample.hpp>
#include <kiv/dds/detail/ps/WaitGate.hpp>

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// Whether samples held back for the subscriber's reads should end a wait: the waits of poll
// and readDataEvents look at this besides their read condition on the reader.
class HeldBackWake {
public:
    // A held sample of an alive instance ends a wait, as an unread sample of an alive instance
    // in the reader does; samples of instances that are gone do not.
    bool pending() const noexcept { return aliveHeld.load() > 0; }

protected:
    std::atomic<std::size_t> aliveHeld{0};
};

// The samples that the reader listener took from the DataReader and that no asynchronous
// subscription accepted: what the subscriber's own reads would have found in the reader had
// the listener not taken it.
//
// Fast DDS can neither take one chosen sample nor read one without marking it read, so while
// asynchronous or notifier subscriptions exist the listener takes every sample that arrives,
// offers it to the asynchronous subscriptions and keeps here, with its sample information,
// every sample that none of them accepted (samples without data and samples too old included:
// the reads judge them as they judge the reader's). Notifiers are told from what is kept here,
// so no read of theirs marks a sample read before an asynchronous subscription could take it.
// Every read path (read, instance reads, loaned reads, poll, readDataEvents and its cache)
// serves these first, oldest first, then what is still in the reader, so that the subscriber
// sees its samples in the order they arrived. A sample kept here of an alive instance wakes the
// waits under way.
//
// The bound is the reader's history: with KEEP_LAST, at most `depth` samples per instance,
// the oldest of the instance going first; with either kind, at most `max_samples` in all and,
// for KEEP_ALL, at most `max_samples_per_instance` per instance, a sample beyond them being
// refused as the reader refuses it. A bound of 0 or less (LENGTH_UNLIMITED) is none, as for
// the reader. Every sample dropped for the bound is counted and logged at WARN: the first at
// once, then at most one line every 10 s with the count since the last one.
template <typename Sample>
class HeldBackSamples : public HeldBackWake {
public:
    struct Held {
        binding::SampleHolder<Sample> sample;
        eprosima::fastdds::dds::SampleInfo info;
    };

    HeldBackSamples(const eprosima::fastdds::dds::DataReaderQos& qos, std::shared_ptr<WaitGate> waits,
                    log4cplus::Logger logger, std::string uri)
        : keepLast(qos.history().kind == eprosima::fastdds::dds::KEEP_LAST_HISTORY_QOS),
          perInstance(keepLast ? qos.history().depth : qos.resource_limits().max_samples_per_instance),
          total(qos.resource_limits().max_samples), waits(std::move(waits)), logger(std::move(logger)),
          uri(std::move(uri)) {}

    ~HeldBackSamples() { clear(); }

    HeldBackSamples(const HeldBackSamples&) = delete;
    HeldBackSamples& operator=(const HeldBackSamples&) = delete;

    // Keeps a sample that no asynchronous subscription accepted; `sample` is moved from.
    void keep(Sample&& sample, const eprosima::fastdds::dds::SampleInfo& info) {
        const bool alive = isAlive(info);
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (perInstance > 0 && heldOf(info.instance_handle) >= static_cast<std::size_t>(perInstance)) {
                if (!keepLast) {
                    dropped();
                    return;
                }
                eraseOldestOf(info.instance_handle);
                dropped();
            }
            if (total > 0 && held.size() >= static_cast<std::size_t>(total)) {
                dropped();
                return;
            }
            held.push_back(Held{binding::SampleHolder<Sample>(new Sample(std::move(sample)),
                                                              &binding::ddsSampleDeleter<Sample>),
                                info});
            ++perHandle[info.instance_handle];
            if (alive) {
                ++aliveHeld;
            }
        }
        if (alive) {
            waits->wake();
        }
    }

    // The oldest samples, up to `maxCount` (0: all), in the order they arrived.
    std::vector<Held> take(std::size_t maxCount) {
        std::vector<Held> taken;
        const std::lock_guard<std::mutex> lock(mutex);
        const std::size_t count = maxCount == 0 ? held.size() : std::min(maxCount, held.size());
        taken.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            taken.push_back(release(held.begin()));
        }
        return taken;
    }

    // The oldest sample of one instance, if one is held.
    std::optional<Held> takeInstance(const eprosima::fastdds::rtps::InstanceHandle_t& handle) {
        const std::lock_guard<std::mutex> lock(mutex);
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->info.instance_handle == handle) {
                return release(it);
            }
        }
        return std::nullopt;
    }

    // Whether some held sample satisfies `test(sample, info)`.
    template <typename Test>
    bool any(Test&& test) const {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : held) {
            if (test(*entry.sample, entry.info)) {
                return true;
            }
        }
        return false;
    }

    // Lets every held sample go, with a last line for drops not logged yet.
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex);
        held.clear();
        perHandle.clear();
        aliveHeld = 0;
        if (droppedSince > 0) {
            logDropped();
        }
    }

private:
    static bool isAlive(const eprosima::fastdds::dds::SampleInfo& info) {
        return info.instance_state == eprosima::fastdds::dds::ALIVE_INSTANCE_STATE;
    }

    std::size_t heldOf(const eprosima::fastdds::rtps::InstanceHandle_t& handle) const {
        const auto counted = perHandle.find(handle);
        return counted == perHandle.end() ? 0 : counted->second;
    }

    void eraseOldestOf(const eprosima::fastdds::rtps::InstanceHandle_t& handle) {
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->info.instance_handle == handle) {
                release(it);
                return;
            }
        }
    }

    Held release(typename std::deque<Held>::iterator at) {
        Held out = std::move(*at);
        held.erase(at);
        const auto counted = perHandle.find(out.info.instance_handle);
        if (counted != perHandle.end() && --counted->second == 0) {
            perHandle.erase(counted);
        }
        if (isAlive(out.info)) {
            --aliveHeld;
        }
        return out;
    }

    void dropped() {
        ++droppedSince;
        const auto now = std::chrono::steady_clock::now();
        if (!lastLogged || now - *lastLogged >= logInterval) {
            lastLogged = now;
            logDropped();
        }
    }

    void logDropped() {
        LOG4CPLUS_WARN(logger, "Samples that no asynchronous subscription took were dropped: more wait for the "
                               "subscriber's reads than its reader's history keeps. dropped:"
                                   << droppedSince << " Uri:" << uri);
        droppedSince = 0;
    }

    static constexpr std::chrono::seconds logInterval{10};

    const bool keepLast;
    const int32_t perInstance;
    const int32_t total;
    const std::shared_ptr<WaitGate> waits;
    log4cplus::Logger logger;
    const std::string uri;
    mutable std::mutex mutex;
    std::deque<Held> held;
    std::map<eprosima::fastdds::rtps::InstanceHandle_t, std::size_t> perHandle;
    std::size_t droppedSince = 0;
    std::optional<std::chrono::steady_clock::time_point> lastLogged;
};

} // namespace dov::kiv::dds::detail::ps

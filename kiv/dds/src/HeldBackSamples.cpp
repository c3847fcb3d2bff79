#include <kiv/dds/detail/ps/HeldBackSamples.hpp>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <utility>

namespace dov::kiv::dds::detail::ps {

namespace fdds = eprosima::fastdds::dds;

namespace {

bool isAlive(const fdds::SampleInfo& info) {
    return info.instance_state == fdds::ALIVE_INSTANCE_STATE;
}

} // namespace

HeldBackQueue::HeldBackQueue(const fdds::DataReaderQos& qos, std::shared_ptr<WaitGate> waits, log4cplus::Logger logger,
                             std::string uri)
    : keepLast(qos.history().kind == fdds::KEEP_LAST_HISTORY_QOS),
      perInstance(keepLast ? qos.history().depth : qos.resource_limits().max_samples_per_instance),
      total(qos.resource_limits().max_samples), waits(std::move(waits)), logger(std::move(logger)),
      uri(std::move(uri)) {}

HeldBackQueue::~HeldBackQueue() {
    clear();
}

void HeldBackQueue::keep(FunctionRef<Owned()> make, const fdds::SampleInfo& info) {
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
        held.push_back(Held{make(), info});
        ++perHandle[info.instance_handle];
        if (alive) {
            ++aliveHeld;
        }
    }
    if (alive) {
        waits->wake();
    }
}

std::vector<HeldBackQueue::Held> HeldBackQueue::take(std::size_t maxCount) {
    std::vector<Held> taken;
    const std::lock_guard<std::mutex> lock(mutex);
    const std::size_t count = maxCount == 0 ? held.size() : std::min(maxCount, held.size());
    taken.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        taken.push_back(release(held.begin()));
    }
    return taken;
}

std::optional<HeldBackQueue::Held>
HeldBackQueue::takeInstance(const eprosima::fastdds::rtps::InstanceHandle_t& handle) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->info.instance_handle == handle) {
            return release(it);
        }
    }
    return std::nullopt;
}

bool HeldBackQueue::any(FunctionRef<bool(void*, const fdds::SampleInfo&)> test) const {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : held) {
        if (test(entry.sample.get(), entry.info)) {
            return true;
        }
    }
    return false;
}

void HeldBackQueue::clear() {
    const std::lock_guard<std::mutex> lock(mutex);
    held.clear();
    perHandle.clear();
    aliveHeld = 0;
    if (droppedSince > 0) {
        logDropped();
    }
}

std::size_t HeldBackQueue::heldOf(const eprosima::fastdds::rtps::InstanceHandle_t& handle) const {
    const auto counted = perHandle.find(handle);
    return counted == perHandle.end() ? 0 : counted->second;
}

void HeldBackQueue::eraseOldestOf(const eprosima::fastdds::rtps::InstanceHandle_t& handle) {
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->info.instance_handle == handle) {
            release(it);
            return;
        }
    }
}

HeldBackQueue::Held HeldBackQueue::release(std::deque<Held>::iterator at) {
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

void HeldBackQueue::dropped() {
    ++droppedSince;
    const auto now = std::chrono::steady_clock::now();
    if (!lastLogged || now - *lastLogged >= logInterval) {
        lastLogged = now;
        logDropped();
    }
}

void HeldBackQueue::logDropped() {
    LOG4CPLUS_WARN(logger, "Samples that no asynchronous subscription took were dropped: more wait for the "
                           "subscriber's reads than its reader's history keeps. dropped:"
                               << droppedSince << " Uri:" << uri);
    droppedSince = 0;
}

} // namespace dov::kiv::dds::detail::ps

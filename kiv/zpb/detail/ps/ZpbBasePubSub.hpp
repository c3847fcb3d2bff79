#pragma once

#include <kiv/ps/detail/BindingEntity.hpp>
#include <kiv/zpb/detail/ps/EntityState.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/zpb/UriHelper.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/ZpbKivEvent.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dov::kiv::ps::qos {
class QoS;
}

namespace dov::kiv::zpb::detail::ps {

// What every zpb publish/subscribe entity of one topic shares: its URI, QoS list, properties
// and runtime instance, its lifecycle state, and the handshake with which it waits for the
// registration events that the runtime delivers on its poller thread. The owner registers,
// unregisters, stores the events it receives in `lastEvent` and moves `state`.
template <typename T, typename ST>
class ZpbBasePubSub {
public:
    using QoSList = std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>;

    ZpbBasePubSub(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                  const std::shared_ptr<ZpbKiv>& zpbKiv)
        : uri(uri), qos(qos), properties(properties), zpbKiv(zpbKiv) {
        if (!dov::kiv::zpb::UriHelper::isPubSubUri(this->uri)) {
            const std::string message = "Uri " + this->uri + " is not Zpb PubSub profile";
            LOG4CPLUS_ERROR(logger, message);
            throw dov::kiv::KivException(message);
        }
    }

    virtual ~ZpbBasePubSub() = default;

    ZpbBasePubSub(const ZpbBasePubSub&) = delete;
    ZpbBasePubSub& operator=(const ZpbBasePubSub&) = delete;

    // The runtime the entity is registered with.
    const ZpbKiv& runtime() const { return *zpbKiv; }

protected:
    // Refuses all work unless the entity is registered and not yet closed.
    void checkState() const { checkEntityState(state); }

    // Whether `event` is the last event delivered, waiting up to eventTimeoutMs on the
    // monotonic clock for it (less once the process is ending, see util::ProcessEnd). An event
    // stored before the call counts; another event arriving meanwhile does not end the wait,
    // and the deadline is fixed at the start.
    bool waitForEvent(const ZpbKivEvent& event) { return waitForEvent(event, registrationDeadline()); }

    // The same until `deadline`.
    bool waitForEvent(const ZpbKivEvent& event, const util::Deadline& deadline) {
        std::unique_lock<std::mutex> lock(eventMutex);
        const ZpbKivEvent awaited = event;
        return deadline.waitOn(eventCondition, lock, [&] { return lastEvent == awaited; });
    }

    // The end of a wait for a registration event that starts now: eventTimeoutMs on the
    // monotonic clock (less once the process is ending). The wait for REGISTERED counts from
    // the call that registers, which may itself wait for the runtime's thread, so that the two
    // together stay within the bound.
    util::Deadline registrationDeadline() const {
        return util::ProcessEnd::waitUntil(std::chrono::milliseconds(eventTimeoutMs));
    }

    // Stores an event for the waiter of waitForEvent and wakes it; called by the owners'
    // events() on the runtime's poller thread.
    void storeEvent(ZpbKivEvent event) {
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            lastEvent = event;
        }
        eventCondition.notify_one();
    }

    const int32_t eventTimeoutMs = 5000;
    // Read by publishing threads while close() writes it on another.
    std::atomic<EntityState> state{INITIALIZING};
    const std::string uri;
    const QoSList qos;
    const dov::kiv::Kiv::Properties properties;
    const std::shared_ptr<ZpbKiv> zpbKiv;
    std::mutex eventMutex;
    ZpbKivEvent lastEvent = NO_EVENT;
    std::condition_variable eventCondition;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.internal");
};

// Runs an entity's close() from its destructor, which throws nothing: a failure is logged on
// `logger` as what `closing()` names, then " failed" and the reason where there is one.
template <typename Close, typename Closing>
void closeFromDestructor(const log4cplus::Logger& logger, Close&& close, Closing&& closing) noexcept {
    try {
        close();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger, closing() << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger, closing() << " failed");
    }
}

// The sample as the binding's entity class, without a copy. A sample of another binding of
// the same type is refused, never converted.
template <typename T, typename ST>
const ST& obtainImpl(const T& data, log4cplus::Logger& logger) {
    return dov::kiv::ps::detail::bindingEntity<ST>(
        data, logger, "data type for instance or value is incorrect. Not a Zpb supported type");
}

// A new, empty entity of class ST over a message of its own, owned by the returned pointer
// alone; entity and reference count share one allocation.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityInternal() {
    return std::make_shared<ST>();
}

} // namespace dov::kiv::zpb::detail::ps

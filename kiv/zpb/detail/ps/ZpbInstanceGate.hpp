#pragma once

#include <log4cplus/logger.h>

#include <atomic>
#include <list>
#include <mutex>

namespace dov::kiv::zpb::detail::ps {

// Whether an instance publisher is still open, and the lock its operations run under. Its
// close never waits for an operation in progress: that one finishes, later ones are refused.
class ZpbInstanceGate {
public:
    // The gate's lock, taken, once the gate is known open; refused with "InstanceZpbPublisher
    // closed" (an IllegalStateException) after the close.
    std::unique_lock<std::mutex> enter() const;

    void close() { closed.store(true); }

    // "qem.kiv.zpb.publisher", which the instance publisher's refusals go to.
    log4cplus::Logger& logger() const { return publisherLogger; }

private:
    mutable std::mutex mutex;
    std::atomic<bool> closed{false};
    // Not const in the const accessor: obtainImpl takes the logger by reference.
    mutable log4cplus::Logger publisherLogger = log4cplus::Logger::getInstance("qem.kiv.zpb.publisher");
};

// The instance publishers made from one publisher and not yet destroyed, which the
// publisher's close (and the end of the process) closes.
class ZpbInstanceList {
public:
    void add(ZpbInstanceGate& gate);
    void remove(ZpbInstanceGate& gate);
    void closeAll();

private:
    std::mutex mutex;
    std::list<ZpbInstanceGate*> gates;
};

} // namespace dov::kiv::zpb::detail::ps

/*
 * Admits callers to a gate one at a time, handing each its held mutex, and closes listed gates
 * together.
 */
#include <kiv/zpb/detail/ps/ZpbInstanceGate.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>

#include <log4cplus/loggingmacros.h>

#include <string>

namespace dov::kiv::zpb::detail::ps {

std::unique_lock<std::mutex> ZpbInstanceGate::enter() const {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed.load()) {
        const std::string message = "InstanceZpbPublisher closed";
        if (ZpbEntityEnd::mayLog()) {
            LOG4CPLUS_DEBUG(publisherLogger, message);
        }
        throw dov::kiv::IllegalStateException(message);
    }
    // The mutex stays held until the caller releases this lock.
    return lock;
}

void ZpbInstanceList::add(ZpbInstanceGate& gate) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the address is kept, so remove the gate before destroying it.
    gates.push_back(&gate);
}

void ZpbInstanceList::remove(ZpbInstanceGate& gate) {
    std::lock_guard<std::mutex> lock(mutex);
    gates.remove(&gate);
}

void ZpbInstanceList::closeAll() {
    std::lock_guard<std::mutex> lock(mutex);
    for (ZpbInstanceGate* gate : gates) {
        // Called under the list's non-recursive mutex, so close() must not call add or remove on
        // this list.
        gate->close();
    }
}

} // namespace dov::kiv::zpb::detail::ps

/*
 * Picks durations out of mixed lists of QoS entries by the dynamic type of each entry; entries of
 * other types are ignored.
 */
#include <dov/kiv/util/QosEntries.hpp>

#include <dov/kiv/ps/qos/Deadline.hpp>
#include <dov/kiv/ps/qos/Latency.hpp>
#include <dov/kiv/rr/qos/ReplyTime.hpp>

namespace dov::kiv::util {

PsQosDurations psQosDurations(const Kiv::PsQosList& qos) {
    PsQosDurations durations;
    for (const auto& entry : qos) {
        if (!entry) {
            continue;
        }
        if (const auto* latency = dynamic_cast<const ps::qos::Latency*>(entry.get())) {
            // A later entry of the same type overwrites an earlier one: latencies of 10 ms and
            // then 20 ms give 20 ms.
            durations.latency = latency->getDuration();
        } else if (const auto* deadline = dynamic_cast<const ps::qos::Deadline*>(entry.get())) {
            durations.deadline = deadline->getDuration();
        }
    }
    return durations;
}

std::optional<std::chrono::milliseconds> replyTimeOf(const Kiv::RrQosList& qos) {
    for (const auto& entry : qos) {
        if (const auto* replyTime = dynamic_cast<const rr::qos::ReplyTime*>(entry.get())) {
            // The first match wins here, unlike in psQosDurations; a null entry fails the cast and
            // is passed over.
            return replyTime->getDuration();
        }
    }
    return std::nullopt;
}

} // namespace dov::kiv::util

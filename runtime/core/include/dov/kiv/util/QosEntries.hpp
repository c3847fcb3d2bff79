#pragma once

#include <dov/kiv/Kiv.hpp>

#include <chrono>
#include <optional>

namespace dov::kiv::util {

// The durations of a publish/subscribe QoS list that count, absent where the list holds no
// entry of the kind. A later Latency or Deadline replaces an earlier one; an entry that is both
// counts as a Latency; empty entries and other kinds are passed over. Every binding reads its
// lists here, so that a list means the same to each.
struct PsQosDurations {
    std::optional<std::chrono::milliseconds> latency;
    std::optional<std::chrono::milliseconds> deadline;
};
PsQosDurations psQosDurations(const Kiv::PsQosList& qos);

// The reply time of a request/reply QoS list: its first ReplyTime; absent when it holds none.
std::optional<std::chrono::milliseconds> replyTimeOf(const Kiv::RrQosList& qos);

} // namespace dov::kiv::util

#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace dov::kiv::zpb::detail {

// Holds back repetitions of one log record about one peer: the first is written at once, the
// ones that follow within the interval are only counted, and the first one after the interval
// is written again together with that count. A broken or hostile peer then costs a line per
// interval instead of a line per message.
class LogThrottle {
public:
    static constexpr std::chrono::seconds DEFAULT_INTERVAL{10};

    explicit LogThrottle(std::chrono::steady_clock::duration interval = DEFAULT_INTERVAL) : m_interval(interval) {}

    // Whether to write `record` about `peer` now. When it is, `held` is the number of its
    // repetitions held back since it was last written.
    bool admit(const std::string& peer, const std::string& record, std::size_t& held);

    // The suffix that tells how many repetitions were held back; empty for none.
    static std::string heldText(std::size_t held);

private:
    struct Entry {
        std::chrono::steady_clock::time_point written;
        std::size_t held = 0;
    };

    // Records are keyed by peer and text, and a peer chooses both: the table stays this small.
    static constexpr std::size_t MAX_ENTRIES = 256;

    const std::chrono::steady_clock::duration m_interval;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

} // namespace dov::kiv::zpb::detail

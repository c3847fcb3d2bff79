/*
 * Holds back log records that repeat for the same peer within m_interval and counts them, so that
 * the next line admitted can tell how many were dropped; one mutex guards the table the callers
 * share.
 */
#include <dov/kiv/zpb/detail/LogThrottle.hpp>

#include <iterator>
#include <utility>

namespace dov::kiv::zpb::detail {

bool LogThrottle::admit(const std::string& peer, const std::string& record, std::size_t& held) {
    const auto now = std::chrono::steady_clock::now();
    std::string key;
    key.reserve(peer.size() + 1 + record.size());
    // The zero byte keeps pairs apart that would otherwise join alike, such as "ab" with "c" and
    // "a" with "bc".
    key.append(peer).push_back('\0');
    key.append(record);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        if (now - found->second.written < m_interval) {
            // The time written stays as it was, so a record repeated without pause still gets a
            // line once per interval.
            ++found->second.held;
            return false;
        }
        held = found->second.held;
        found->second = Entry{now, 0};
        return true;
    }
    if (m_entries.size() >= MAX_ENTRIES) {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            it = now - it->second.written >= m_interval ? m_entries.erase(it) : std::next(it);
        }
        if (m_entries.size() >= MAX_ENTRIES) {
            // Every entry is recent: a flood of distinct records. Forgetting them costs at most
            // one more line each.
            m_entries.clear();
        }
    }
    m_entries.emplace(std::move(key), Entry{now, 0});
    held = 0;
    return true;
}

std::string LogThrottle::heldText(std::size_t held) {
    if (held == 0) {
        return {};
    }
    return " (" + std::to_string(held) + " more held back since last logged)";
}

} // namespace dov::kiv::zpb::detail

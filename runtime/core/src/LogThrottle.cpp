/*
 * Limits repeated log lines to one per interval for a given peer and kind. A caller asks admit
 * before logging; a refusal is counted in the entry, and the next admitted call hands that count
 * back through held, which heldText turns into a suffix for the line. One mutex guards the entries
 * and their counts.
 */
#include <dov/kiv/util/LogThrottle.hpp>

#include <iterator>
#include <utility>

namespace dov::kiv::util {
namespace {

std::string keyOf(const std::string& peer, const char* kind, bool anyPeer) {
    std::string key;
    // The first character keeps the key shared by all peers of a kind apart from a single peer's,
    // and the NUL ends the kind: "a" with "bc" and "ab" with "c" differ.
    key.push_back(anyPeer ? '*' : '=');
    key.append(kind).push_back('\0');
    if (!anyPeer) {
        key.append(peer);
    }
    return key;
}

} // namespace

bool LogThrottle::admit(const std::string& peer, const char* kind, std::size_t& held) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string key = keyOf(peer, kind, false);
    auto found = m_entries.find(key);
    if (found == m_entries.end() && m_entries.size() >= MAX_ENTRIES) {
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            it = now - it->second.written >= m_interval ? m_entries.erase(it) : std::next(it);
        }
        if (m_entries.size() >= MAX_ENTRIES) {
            // Every entry is recent: a flood of new peers, counted together rather than each
            // given a line of its own.
            key = keyOf(peer, kind, true);
            found = m_entries.find(key);
        }
    }
    if (found != m_entries.end()) {
        if (now - found->second.written < m_interval) {
            ++found->second.held;
            return false;
        }
        held = found->second.held;
        found->second = Entry{now, 0};
        return true;
    }
    // The shared entry is added even at the limit, so the map can exceed MAX_ENTRIES by one for
    // each kind.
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

} // namespace dov::kiv::util

/*
 * Keeps weak references to entries and, when asked, ends those still alive that were not made
 * before a fork, answering whether every endAtExit returned true.
 */
#include <dov/kiv/util/EndRoster.hpp>

#include <algorithm>

namespace dov::kiv::util {

void EndRoster::enlist(const std::shared_ptr<Entry>& entry) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_entries.size() >= m_pruneAt) {
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                       [](const std::weak_ptr<Entry>& weak) { return weak.expired(); }),
                        m_entries.end());
        // With 100 entries left, the next sweep waits until 200 are listed, so sweeping stays
        // cheap per entry.
        m_pruneAt = std::max<std::size_t>(64, 2 * m_entries.size());
    }
    m_entries.push_back(entry);
}

bool EndRoster::endAll(std::chrono::steady_clock::time_point deadline) noexcept {
    std::vector<std::shared_ptr<Entry>> live;
    try {
        const std::lock_guard<std::mutex> lock(m_mutex);
        live.reserve(m_entries.size());
        for (const auto& weak : m_entries) {
            if (auto entry = weak.lock(); entry && !entry->made.inherited()) {
                live.push_back(std::move(entry));
            }
        }
    } catch (...) {
        return false;
    }
    bool clean = true;
    for (const auto& entry : live) {
        // The call stands before && so that one false does not skip the entries after it; m_mutex
        // is no longer held here.
        clean = entry->endAtExit(deadline) && clean;
    }
    return clean;
}

} // namespace dov::kiv::util

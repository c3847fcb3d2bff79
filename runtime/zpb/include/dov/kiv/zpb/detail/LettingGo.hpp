#pragma once

#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <memory>

namespace dov::kiv::zpb::detail {

// The release (or close) of what a runtime made, for as long as it lives: one that the end of
// the process waits for, or one that is to leave the entity as it is, touching nothing of it
// (no lock, no wait, no record): once the process's end has begun, and in a forked child for
// what was made before the fork, whose runtime's threads (and the locks they held) stayed in
// the parent (see util::ProcessEnd).
class LettingGo {
public:
    explicit LettingGo(const ZpbKiv& runtime) noexcept : m_leave(!m_work.started() || runtime.madeBeforeFork()) {}
    LettingGo(const LettingGo&) = delete;
    LettingGo& operator=(const LettingGo&) = delete;

    bool leavesAlone() const noexcept { return m_leave; }

    // Keeps `held` for the rest of the process, when the release is to leave it alone;
    // whether it did.
    template <typename T>
    bool keep(const std::shared_ptr<T>& held) const {
        if (m_leave && held) {
            util::ProcessEnd::keepForGood(held);
        }
        return m_leave;
    }

private:
    const util::ProcessEnd::Pass m_work;
    const bool m_leave;
};

} // namespace dov::kiv::zpb::detail

#pragma once

#include <dov/kiv/util/ProcessEnd.hpp>

#include <memory>

namespace dov::kiv::zpb::detail {

// What every zpb entity kind (publisher and its instance publishers, subscriber and
// most-recent-value subscriber, client, server) needs of the end of the process
// (util::ProcessEnd) and of forks, in one place: what its close and its release may touch
// (LettingGo), its runs of application code on the runtime's threads as work in flight
// (ApplicationRun), the makings of its own (Making), and silence once the end has begun
// (mayLog). A new kind lets its close and its owners' release go through LettingGo, its
// deliveries through ApplicationRun, what it makes itself through Making, and its records
// through mayLog.
//
// The zpb binding deletes nothing at the end: the runtime's threads go on until the process is
// gone (one of them may be the one ending it), and with them the reads, publishes and calls
// under way; what is let go of or closed from then on is kept for good.
class ZpbEntityEnd {
public:
    // The release (or close) of what a runtime made, for as long as it lives: one that the end
    // of the process waits for; or, once the end has begun, one that only ends the entity's
    // waits (the threads waiting in it, a worker that its owner is about to join among them)
    // and leaves the rest as it is, its registration with the runtime included; or, in a
    // forked child for what was made before the fork, one that touches nothing of it (no lock,
    // no wait, no record): its runtime's threads, and the locks they held, stayed in the parent.
    class LettingGo {
    public:
        // `runtime`: the ZpbKiv that made the entity.
        template <typename Runtime>
        explicit LettingGo(const Runtime& runtime) noexcept
            : m_inherited(runtime.madeBeforeFork()), m_leave(!m_work.started() || m_inherited) {}
        LettingGo(const LettingGo&) = delete;
        LettingGo& operator=(const LettingGo&) = delete;

        // Whether the entity is to be left as it is: its runtime is not to hear of it.
        bool leavesAlone() const noexcept { return m_leave; }

        // Whether, left as it is, the entity's waits are to be ended all the same: the end of
        // the process, not a fork, is why it is left.
        bool endsWaits() const noexcept { return m_leave && !m_inherited; }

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
        const bool m_inherited;
        const bool m_leave;
    };

    // A making of an entity that is not one of the runtime's (an instance publisher, made by its
    // publisher), for as long as it lives: the end waits for it; once the end has begun,
    // `started()` is false and nothing is made.
    using Making = util::ProcessEnd::Pass;

    // Application code that an entity runs on a thread of the runtime (the deliveries of a
    // subscriber to its subscriptions, a servant), for as long as it lives: the end waits for
    // it; once the end has begun, `started()` is false and it is not run.
    using ApplicationRun = util::ProcessEnd::Pass;

    // Whether a record may be written: not once the end has begun, when the exit handlers may
    // have destroyed the loggers.
    static bool mayLog() noexcept { return !util::ProcessEnd::begun(); }
};

} // namespace dov::kiv::zpb::detail

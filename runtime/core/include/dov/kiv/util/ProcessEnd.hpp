#pragma once

#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/EndPass.hpp>

#include <chrono>
#include <memory>

namespace dov::kiv::util {

// How the runtime meets the ends of its process.
//
// The end: exit() on any thread, the end of main or of an interpreter runs the exit handlers,
// which destroy the statics of the libraries that making or letting go of an entity reaches
// (log4cplus's loggers among them) while the process's other threads go on. From the first
// middleware instance on, an exit handler of the runtime runs before that teardown: from then
// on no entity is made (the making fails with a KivException that says so, and writes no
// record) and what is let go of is left as it is, and the makings and releases under way on
// other threads are waited for, up to `patience`.
//
// A fork: the child has only the thread that forked, and none of the parent's others, which
// may have held locks of what the parent made at the moment of the fork. What the child lets
// go of, or closes, of what was made before the fork is left as it is (see ForkStamp), and the
// child's exit ends it without the libraries' static teardown, which would wait for the
// parent's threads (log4cplus's among them), once its standard streams are flushed.
class ProcessEnd {
public:
    // How long the end of the process waits for the work under way.
    static constexpr std::chrono::milliseconds patience{3000};

    // Sets up the end, to run before the teardown of the statics set up so far; called again
    // once more libraries have been loaded. The end runs once.
    static void arm();

    // Where a wait of `timeout` inside a making or a release, starting now, ends: one that
    // waits for a thread of the runtime, which may be the one ending the process, gives up in
    // time for the end's wait.
    static Deadline waitUntil(std::chrono::milliseconds timeout) noexcept;

    // The makings and releases of entities under way.
    struct Works {
        static bool enter() noexcept;
        static void leave() noexcept;
    };

    // One making or release of an entity under way on the calling thread, for as long as it
    // lives: the end waits for it. `started()` is false once the end has begun: nothing is to
    // be made, and what is let go of is to be left as it is.
    using Work = EndPass<Works>;

    // How many times this process has been a child of a fork.
    static unsigned forks() noexcept;

    // Keeps `held` for the rest of the process: what is left as it is stays reachable, and is
    // never destroyed. Takes no lock, so that a forked child may keep what the parent made.
    static void keepForGood(std::shared_ptr<const void> held);
};

// When something was made, counted in forks: whether the calling process is a child forked
// since. An object made before the fork is the parent's: its threads did not come along, and
// the locks they held at the fork stay held, so the child's release of it touches nothing.
class ForkStamp {
public:
    ForkStamp() noexcept : m_forks(ProcessEnd::forks()) {}

    bool inherited() const noexcept { return ProcessEnd::forks() != m_forks; }

private:
    unsigned m_forks;
};

} // namespace dov::kiv::util

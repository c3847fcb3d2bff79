#pragma once

#include <dov/kiv/util/Deadline.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace dov::kiv::util {

// The one owner of the ends of the process, for every part of the runtime.
//
// The end: exit() on any thread, the end of main or of an interpreter. Armed by the first
// middleware instance asked for, the first part enlisted (the interpreter's, as a Python module
// loads) or the first use of tracing, before any binding, tracing or Python part can be reached
// by the application's threads: one exit handler of
// the runtime is set to run before the static teardown of the libraries the runtime uses, and
// set again as a part is enlisted and after every library the binding loader loads, so that it
// comes before their teardown too. A part may begin the end earlier, as the interpreter's exit
// does. The end runs once, on the thread that begins it:
//   1. the parts of the interpreter stage refuse what they would start (Part::refuse) and end
//      (Part::end), letting the code still running in the interpreter finish, which may still
//      call the bindings;
//   2. no work of the runtime starts any more (a Pass is refused: the making of an entity fails
//      with a KivException that says so, an operation fails as on a closed entity, a callback
//      does not start), and every other part refuses its own;
//   3. the work in flight on other threads (the passes under way) is waited for;
//   4. the parts of the bindings stage end, then those of the tracing stage.
// Every wait of the end ends by one deadline, `bound` after the end began. What a thread still
// uses by then (one blocked for good) is left to it, and kept for good (keepForGood).
//
// A fork: the child has only the thread that forked. From the child's own work in flight on,
// nothing of the parent's is waited for; what was made before the fork (ForkStamp) is left as
// it is, since the threads that served it, and the locks they held, stayed in the parent. The
// child's exit runs its own exit handlers and destructors and flushes its standard streams;
// only the teardown of the libraries that libkiv-common needs (log4cplus's, which joins a pool
// of threads of its own that the child does not have) is skipped.
class ProcessEnd {
public:
    // How long the whole end waits, for everything it waits for.
    static constexpr std::chrono::milliseconds bound{5000};

    // The order in which the parts end.
    enum class Stage { interpreter, bindings, tracing };

    // What a part of the runtime does at the end: refuses what it would start, ends what it
    // holds, and leaves to the process what a thread still uses.
    class Part {
    public:
        virtual ~Part() = default;
        // As the end reaches the part's stage, on the ending thread, before anything of the
        // stage is waited for.
        virtual void refuse() noexcept {}
        // Ends what the part holds, waiting for other threads until `deadline` at the latest.
        virtual void end(std::chrono::steady_clock::time_point deadline) noexcept = 0;
        // Around a fork, on the forking thread: a lock the part's threads take is taken before
        // the fork and given back after it, in the parent and in the child.
        virtual void beforeFork() noexcept {}
        virtual void afterFork(bool child) noexcept { static_cast<void>(child); }
    };

    // Arms the end: the statics of tracing are made and the exit handler is set. Once; the
    // first middleware instance, the first part and the first use of tracing arm it.
    static void arm();

    // Keeps `part` for the end of the process, in `stage`, after the parts enlisted before.
    static void enlist(std::shared_ptr<Part> part, Stage stage);

    // Sets the end's exit handler again, to run before the static teardown of what was loaded
    // since it was last set.
    static void renew() noexcept;

    // Begins and runs the end on the calling thread; returns at once when it has begun.
    static void run() noexcept;

    // Whether the end has begun: its waits are bounded, and nothing is logged any more.
    static bool begun() noexcept;

    // When the end's waits end; the far future before the end begins.
    static std::chrono::steady_clock::time_point deadline() noexcept;

    // Where a wait of `timeout`, starting now, inside a making or a release ends: one that
    // waits for a thread of the runtime, which may be the one ending the process, gives up in
    // time for the end's own wait.
    static Deadline waitUntil(std::chrono::milliseconds timeout) noexcept;

    // Waits with `lock` until `done`, or, once the end has begun, until its deadline at the
    // latest; whether `done` holds.
    template <typename Done>
    static bool wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done) {
        if (begun()) {
            return changed.wait_until(lock, deadline(), done);
        }
        changed.wait(lock, done);
        return true;
    }

    // One piece of work of the runtime under way on the calling thread (a making or release,
    // a read, a write, a callback), for as long as it lives: the end waits for it, unless it
    // runs on the ending thread. `started()` is false once the end has stopped the work of the
    // runtime: the work must not start (and what is let go of is to be left as it is).
    class Pass {
    public:
        Pass() noexcept;
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        bool started() const noexcept { return admitted; }

    private:
        const bool admitted;
    };

    // How many times this process has been a child of a fork.
    static unsigned forks() noexcept;

    // Keeps `held` for the rest of the process: what is left as it is stays reachable, and is
    // never destroyed. Takes no lock, so that a forked child may keep what the parent made.
    static void keepForGood(std::shared_ptr<const void> held) noexcept;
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

#pragma once

#include <dov/kiv/util/EndPass.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace dov::kiv::dds::detail {

// How the DDS binding ends with its process, whichever of exit() (from any thread, a callback
// of the binding included), the end of main or an interpreter's finalisation ends it. Once the
// first domain participant exists, the process's end runs this teardown before the static
// teardown of Fast DDS: no dispatch, callback or read starts and no entity is made any more;
// the dispatches, callbacks, reads and makings of entities running on other threads are waited
// for up to `patience`; then every subscriber is closed and its read conditions deleted, and
// the participants are deleted with what they still contain. A thread that has not finished by
// then (a blocked callback, a read held up) and a loan still out are left as they are: nothing
// they use is deleted, and Fast DDS is kept from deleting it too. From then on the binding's
// entities leave Fast DDS alone: their closes and deleters do nothing. Calls made on an entity
// after the teardown fail as on a closed entity.
//
// A child forked from a process that uses Fast DDS has none of the parent's threads: there
// the binding leaves every Fast DDS object the parent made as it is, joins no thread and
// waits for none, and the child's end deletes nothing; its exit is util::ProcessEnd's.
class ProcessEnd {
public:
    // How long the end of the process waits for callbacks and waits running on other threads.
    static constexpr std::chrono::milliseconds patience{3000};

    // What an entity ends at the process's end.
    class Part {
    public:
        virtual ~Part() = default;
        // Ends the entity's callbacks, waits and loans, waiting for other threads until
        // `deadline`; false when a thread still uses something of the entity by then.
        virtual bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept = 0;
    };

    // Keeps `part` for the process's end for as long as it lives.
    static void enlist(const std::shared_ptr<Part>& part);

    // Sets up the teardown once Fast DDS's participant factory exists, so that it runs first
    // at the process's end; `deleteParticipants` deletes the participants of the process and
    // answers whether all of them went. Later calls do nothing.
    static void arm(std::function<bool()> deleteParticipants);

    // Keeps `object` for as long as the process runs: what Fast DDS may still use of an object
    // that the binding leaves to it (at the process's end, in a forked child).
    static void keepForGood(std::shared_ptr<void> object) noexcept;

    // From the start of the teardown on.
    static bool ending() noexcept;
    // In a forked child, and once the teardown has run: Fast DDS objects are not to be touched.
    static bool leaveFastDds() noexcept;
    static bool forkedChild() noexcept;

    // Waits with `lock` until `done`, or, once the process is ending, until the teardown's
    // deadline at the latest; whether `done` holds.
    template <typename Done>
    static bool wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Done done) {
        if (ending()) {
            return changed.wait_until(lock, deadline(), done);
        }
        changed.wait(lock, done);
        return true;
    }

    // The end of the teardown's waits (the far future before it begins).
    static std::chrono::steady_clock::time_point deadline() noexcept;

    // The dispatches, callbacks, reads and makings of entities under way.
    struct Busies {
        static bool enter() noexcept;
        static void leave() noexcept;
    };

    // One dispatch, callback, read or making of an entity under way on the calling thread: the
    // teardown waits for it (unless it runs on the teardown's own thread). `started()` is false
    // when the process is ending: the caller must start nothing.
    using Busy = util::EndPass<Busies>;

    // Held by a deleter of the binding while it deletes a Fast DDS object: the teardown deletes
    // the participants only once no such deletion is under way, and none starts after that.
    class Deleting {
    public:
        Deleting() noexcept;
        ~Deleting();
        Deleting(const Deleting&) = delete;
        Deleting& operator=(const Deleting&) = delete;

        // False in a forked child and once the teardown has reached the participants: the
        // object is to be left alone.
        bool allowed() const noexcept { return held; }

    private:
        bool held;
    };

    // What the calling thread holds of Fast DDS while it runs a callback (a poll's loaned batch
    // and read condition): when that callback ends the process, the teardown runs `release` on
    // this very thread, which will never come back to give them back itself.
    class Holding {
    public:
        explicit Holding(std::function<void()> release);
        ~Holding();
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

        // Runs `release` of every holding of the calling thread, the latest first; whether none
        // of them failed. For the process's end.
        static bool releaseAll() noexcept;

    private:
        std::function<void()> release;
        Holding* below;
    };
};

} // namespace dov::kiv::dds::detail

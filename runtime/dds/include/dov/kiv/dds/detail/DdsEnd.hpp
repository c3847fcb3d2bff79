#pragma once

#include <dov/kiv/util/EndRoster.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace dov::kiv::dds::detail {

// The DDS binding's part of the end of the process (util::ProcessEnd), enlisted as the first
// participant is made, once Fast DDS's participant factory exists, so that the end runs before
// the factory's static teardown. What it refuses once the end has begun: every making, read, write and
// callback of the binding (they are passes of the end), so that no entity is made and no
// callback or read starts. What it ends, once the work in flight on other threads has ended or
// the end's deadline has come: every entity (Entity::endAtExit: its callbacks, waits and loans),
// then the participants with what they still contain. What it keeps for good: what a thread
// still uses by then (a blocked callback, a read held up) or a loan still out, and with them
// the participants and Fast DDS's factory, which would delete them. From then on the binding's
// entities leave Fast DDS alone: their closes and deleters do nothing, and a call on one fails
// as on a closed entity.
//
// A child forked from a process that made a participant has none of the parent's threads:
// there the binding leaves every Fast DDS object the parent made as it is, joins no thread and
// waits for none, makes no participant, and the child's end deletes nothing.
class DdsEnd {
public:
    // The entities the end ends (their callbacks, waits and loans), each for as long as it lives.
    static util::EndRoster& roster() noexcept;

    // The first participant of the process is about to be made: the part is enlisted, and a
    // child forked from then on leaves the binding alone.
    static void participantsMade();

    // Lets go of a share of an entity, as work in flight that the end waits for. Once the end
    // has begun the share is kept for good instead: the end ends the entity itself, and its
    // destruction would touch Fast DDS while its statics go. So it is in a child forked since
    // the first participant, of what the parent made: the parent's threads may have been
    // waiting on the entity's locks and conditions at the fork, and its destruction would wait
    // for them in turn.
    template <typename T>
    static void letGo(std::shared_ptr<T>& share) noexcept {
        const util::ProcessEnd::Pass release;
        if ((!release.started() || forkedChild()) && share) {
            util::ProcessEnd::keepForGood(std::move(share));
        }
        share.reset();
    }

    // In a forked child, and once the end has reached the participants: Fast DDS objects are
    // not to be touched.
    static bool leaveFastDds() noexcept;
    // In a child forked since the first participant was made.
    static bool forkedChild() noexcept;

    // Held by a deleter of the binding while it deletes a Fast DDS object: the end deletes the
    // participants only once no such deletion is under way, and none starts after that.
    class Deleting {
    public:
        Deleting() noexcept;
        ~Deleting();
        Deleting(const Deleting&) = delete;
        Deleting& operator=(const Deleting&) = delete;

        // False in a forked child and once the end has reached the participants: the object
        // is to be left alone.
        bool allowed() const noexcept { return held; }

    private:
        bool held;
    };

    // What the calling thread holds of Fast DDS while it runs a callback (a poll's loaned batch
    // and read condition): when that callback ends the process, the end runs `release` on this
    // very thread, which will never come back to give them back itself.
    class Holding {
    public:
        explicit Holding(std::function<void()> release);
        ~Holding();
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

        // Runs `release` of every holding of the calling thread, the latest first; whether none
        // of them failed. For the end.
        static bool releaseAll() noexcept;

    private:
        std::function<void()> release;
        Holding* below;
    };
};

} // namespace dov::kiv::dds::detail

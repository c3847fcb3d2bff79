#pragma once

#include <chrono>
#include <functional>

namespace dov::kiv::util {

// How the calling thread waits for the reply of a synchronous command. A client waits for its
// reply time in one piece, unless the caller installed a way of its own for the time of the
// call: a caller that must do something else while it waits (Python's main thread runs the
// signal handlers between two slices, so that Ctrl-C ends the call) waits through that way
// instead. What the caller's way throws leaves the call, which is then given up: its reply,
// when it comes, goes unread.
//
// A client whose synchronous calls wait through the calling thread's way says so by deriving
// from WaitsThroughReplyWait; any other may keep the thread for the whole call.
class ReplyWait {
public:
    // `ready(slice)` waits at most `slice` and answers whether the reply has come.
    using Ready = std::function<bool(std::chrono::milliseconds slice)>;

    ReplyWait() = default;
    ReplyWait(const ReplyWait&) = delete;
    ReplyWait& operator=(const ReplyWait&) = delete;
    virtual ~ReplyWait();

    // Waits until `ready` answers true (true), or until `timeout` has passed (false).
    virtual bool wait(const Ready& ready, std::chrono::milliseconds timeout) = 0;

    // Installs a way for the calling thread while it lives, then restores the one before.
    class Installed {
    public:
        explicit Installed(ReplyWait& wait);
        ~Installed();
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;

    private:
        ReplyWait* m_before;
    };
};

// The mark of a client whose synchronous calls wait through the calling thread's ReplyWait.
class WaitsThroughReplyWait {
public:
    virtual ~WaitsThroughReplyWait();
};

// Waits for `ready` through the calling thread's way, or in one piece for `timeout`.
bool waitForReply(const ReplyWait::Ready& ready, std::chrono::milliseconds timeout);

} // namespace dov::kiv::util

/*
 * Lets a thread replace how it waits for a reply: waitForReply goes through the ReplyWait
 * installed on the calling thread, or calls ready directly when there is none.
 */
#include <dov/kiv/util/ReplyWait.hpp>

namespace dov::kiv::util {
namespace {

thread_local ReplyWait* t_wait = nullptr;

} // namespace

ReplyWait::~ReplyWait() = default;

ReplyWait::Installed::Installed(ReplyWait& wait) : m_before(t_wait) { t_wait = &wait; }

// Putting the previous pointer back lets installations nest, provided they end in reverse order on
// the same thread.
ReplyWait::Installed::~Installed() { t_wait = m_before; }

WaitsThroughReplyWait::~WaitsThroughReplyWait() = default;

bool waitForReply(const ReplyWait::Ready& ready, std::chrono::milliseconds timeout) {
    if (ReplyWait* own = t_wait) {
        return own->wait(ready, timeout);
    }
    return ready(timeout);
}

} // namespace dov::kiv::util

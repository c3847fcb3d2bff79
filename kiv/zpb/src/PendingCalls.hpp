#pragma once

#include "ClientLoop.hpp"

#include <kiv/zpb/detail/rr/ReplyDecoder.hpp>

#include <boost/thread/future.hpp>

#include <google/protobuf/message_lite.h>
#include <log4cplus/logger.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::rr {

// The calls of one client that wait for their replies, by request id, and how each ends: its
// reply decoded, or its failure set, outside the table's lock (CallForm). Filed by the callers'
// threads, settled by the runtime's thread, swept for time-outs by the watchdog and the
// runtime's heartbeats. Once it refuses (the client closes) no call joins it any more: one
// added after the last cancellation would never be answered.
class PendingCalls {
public:
    // A reply read from the network (of the service's reply type), or why the server's answer to
    // the request is unusable.
    struct Arrival {
        int32_t id;
        std::unique_ptr<google::protobuf::MessageLite> reply;
        const char* failure;
    };

    PendingCalls(std::shared_ptr<ClientLoop> loop, log4cplus::Logger logger);

    // Files a call; false when the table refuses. `othersAwaited`: whether other calls wait.
    bool file(int32_t id, boost::promise<std::string>&& promise, ReplyDecoder decode, CallForm form, bool& othersAwaited);

    // Takes back a call that never left.
    void withdraw(int32_t id);

    // Fails every call that has waited longer than `bound` (a time-out; UNBOUNDED_WAIT: none).
    void sweep(std::chrono::milliseconds bound);

    // Fails every call with "Client disconnected"; `alongside(refusing)` runs under the same
    // lock, for the client's connection state that must change in the same step. With `refuse`
    // the table refuses every call from now on.
    template <typename Alongside>
    void cancelAll(bool refuse, Alongside&& alongside) {
        std::vector<Completion> cancelled;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (refuse) {
                m_refusing = true;
            }
            cancelled = takeAll();
            alongside(m_refusing);
        }
        complete(std::move(cancelled));
    }
    void cancelAll();

    // Runs `locked(refusing)` under the table's lock: the client's connection state changes
    // under it, so that it changes in one step with the table's.
    template <typename Locked>
    auto withLock(Locked&& locked) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return locked(m_refusing);
    }

    // Ends the calls whose replies arrived; empties `arrived`. Replies of calls no longer filed
    // are dropped.
    void settle(std::vector<Arrival>& arrived);

private:
    struct Pending {
        boost::promise<std::string> promise;
        ReplyDecoder decode;
        CallForm form;
        std::chrono::steady_clock::time_point sent;
    };

    // The end of one call: its reply to decode, or its failure.
    struct Completion {
        boost::promise<std::string> promise;
        CallForm form = CallForm::Asynchronous;
        ReplyDecoder decode;
        std::unique_ptr<google::protobuf::MessageLite> reply;
        boost::exception_ptr error;

        void run();
    };

    static Completion failure(Pending& pending, boost::exception_ptr error);

    // Caller holds the lock.
    std::vector<Completion> takeAll();

    // Ends the synchronous calls here and the others on the client loop; outside the lock, as a
    // closed loop runs the task at once, and with it what the callers attached to their futures.
    void complete(std::vector<Completion>&& done);

    const std::shared_ptr<ClientLoop> m_loop;
    log4cplus::Logger m_logger;
    std::mutex m_mutex;
    std::map<int32_t, Pending> m_pending;
    bool m_refusing = false;
};

} // namespace dov::kiv::zpb::detail::rr

#pragma once

#include <kiv/zpb/detail/rr/ClientLoop.hpp>

#include <dov/kiv/Future.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/util/Time.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::zpb::detail::rr {

// Who waits for the future of a call, which decides where the call ends. The application's
// future ends on the client loop, where the continuations it attached run, in order. The
// future of a synchronous call is its caller's alone, nothing is attached to it and decoding
// a reply runs no application code: it ends on the thread that learns the outcome, so that the
// caller is not handed its reply through the client thread.
enum class CallForm { Asynchronous, Synchronous };

// The calls of one client that wait for their replies, by request id, and how each ends: its
// reply decoded, or its failure set, outside the table's lock (CallForm). Filed by the callers'
// threads, settled by the runtime's thread, swept for time-outs by the watchdog and the
// runtime's heartbeats. Once it refuses (the client closes) no call joins it any more: one
// added after the last cancellation would never be answered.
template <typename Reply>
class PendingCalls {
public:
    // A command's result from its reply, or the failure the reply reports, thrown.
    using Decoder = std::string (*)(const Reply&);

    // A reply read from the network, or why the server's answer to the request is unusable.
    struct Arrival {
        int32_t id;
        Reply reply;
        const char* failure;
    };

    PendingCalls(std::shared_ptr<ClientLoop> loop, log4cplus::Logger logger)
        : m_loop(std::move(loop)), m_logger(std::move(logger)) {}

    // Files a call; false when the table refuses. `othersAwaited`: whether other calls wait.
    bool file(int32_t id, boost::promise<std::string>&& promise, Decoder decode, CallForm form, bool& othersAwaited) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_refusing) {
            return false;
        }
        othersAwaited = !m_pending.empty();
        m_pending.emplace(id, Pending{std::move(promise), decode, form, std::chrono::steady_clock::now()});
        return true;
    }

    // Takes back a call that never left.
    void withdraw(int32_t id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.erase(id);
    }

    // Fails every call that has waited longer than `bound` (a time-out; UNBOUNDED_WAIT: none).
    void sweep(std::chrono::milliseconds bound) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<Completion> expired;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (util::Deadline::after(bound, it->second.sent).passed(now)) {
                    expired.push_back(failure(it->second, TimeoutException("timeout")));
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        complete(std::move(expired));
    }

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
    void cancelAll() {
        cancelAll(false, [](bool) {});
    }

    // Runs `locked(refusing)` under the table's lock: the client's connection state changes
    // under it, so that it changes in one step with the table's.
    template <typename Locked>
    auto withLock(Locked&& locked) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return locked(m_refusing);
    }

    // Ends the calls whose replies arrived; empties `arrived`. Replies of calls no longer filed
    // are dropped.
    void settle(std::vector<Arrival>& arrived) {
        if (arrived.empty()) {
            return;
        }
        std::vector<Completion> done;
        done.reserve(arrived.size());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& arrival : arrived) {
                auto found = m_pending.find(arrival.id);
                if (found == m_pending.end()) {
                    continue;
                }
                if (arrival.failure != nullptr) {
                    done.push_back(failure(found->second, KivException(arrival.failure)));
                } else {
                    done.push_back(Completion{std::move(found->second.promise), found->second.form,
                                              found->second.decode, std::move(arrival.reply), boost::exception_ptr()});
                }
                m_pending.erase(found);
            }
        }
        arrived.clear();
        complete(std::move(done));
    }

private:
    struct Pending {
        boost::promise<std::string> promise;
        Decoder decode;
        CallForm form;
        std::chrono::steady_clock::time_point sent;
    };

    // The end of one call: its reply to decode, or its failure.
    struct Completion {
        boost::promise<std::string> promise;
        CallForm form = CallForm::Asynchronous;
        Decoder decode = nullptr;
        Reply reply;
        boost::exception_ptr error;

        void run() {
            if (error) {
                promise.set_exception(error);
                return;
            }
            try {
                promise.set_value(decode(reply));
            } catch (...) {
                promise.set_exception(boost::current_exception());
            }
        }
    };

    template <typename Exception>
    static Completion failure(Pending& pending, const Exception& error) {
        return Completion{std::move(pending.promise), pending.form, nullptr, Reply(), boost::copy_exception(error)};
    }

    // Caller holds the lock.
    std::vector<Completion> takeAll() {
        LOG4CPLUS_INFO(m_logger, "Cancel " << m_pending.size() << " pending requests. ");
        std::vector<Completion> cancelled;
        cancelled.reserve(m_pending.size());
        for (auto& entry : m_pending) {
            cancelled.push_back(failure(entry.second, KivException("Client disconnected")));
        }
        m_pending.clear();
        return cancelled;
    }

    // Ends the synchronous calls here and the others on the client loop; outside the lock, as a
    // closed loop runs the task at once, and with it what the callers attached to their futures.
    void complete(std::vector<Completion>&& done) {
        auto kept = done.begin();
        for (auto it = done.begin(); it != done.end(); ++it) {
            if (it->form == CallForm::Synchronous) {
                it->run();
            } else {
                if (kept != it) {
                    *kept = std::move(*it);
                }
                ++kept;
            }
        }
        done.erase(kept, done.end());
        if (done.empty()) {
            return;
        }
        m_loop->submit([done = std::move(done)]() mutable {
            for (auto& completion : done) {
                completion.run();
            }
        });
    }

    const std::shared_ptr<ClientLoop> m_loop;
    log4cplus::Logger m_logger;
    std::mutex m_mutex;
    std::map<int32_t, Pending> m_pending;
    bool m_refusing = false;
};

} // namespace dov::kiv::zpb::detail::rr

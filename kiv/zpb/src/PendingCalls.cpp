// The table of a zpb command client's calls waiting for their replies, and how they end.
#include "PendingCalls.hpp"

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>
#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>

#include <log4cplus/loggingmacros.h>

#include <utility>

namespace dov::kiv::zpb::detail::rr {

PendingCalls::PendingCalls(std::shared_ptr<ClientLoop> loop, log4cplus::Logger logger)
    : m_loop(std::move(loop)), m_logger(std::move(logger)) {}

// The refusal check, the look at the other calls and the filing share one lock, so cancelAll()
// with `refuse` either takes this call or makes it refused here. On refusal the promise is not
// moved from and `othersAwaited` is not written.
bool PendingCalls::file(int32_t id, boost::promise<std::string>&& promise, ReplyDecoder decode, CallForm form,
                        bool& othersAwaited) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refusing) {
        return false;
    }
    // Read before this call joins the table, so that it does not count itself.
    othersAwaited = !m_pending.empty();
    // The id must not belong to a waiting call: emplace keeps an existing entry rather than
    // replacing it.
    m_pending.emplace(id, Pending{std::move(promise), decode, form, std::chrono::steady_clock::now()});
    return true;
}

void PendingCalls::withdraw(int32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.erase(id);
}

void PendingCalls::sweep(std::chrono::milliseconds bound) {
    // One instant serves the whole sweep. With a bound of 500 ms, a call sent 600 ms before it
    // fails and one sent 300 ms before it stays.
    const auto now = std::chrono::steady_clock::now();
    std::vector<Completion> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (util::Deadline::after(bound, it->second.sent).passed(now)) {
                // failure() moves the promise out of the entry, so the entry has to leave the
                // table under the same lock.
                expired.push_back(failure(it->second, boost::copy_exception(TimeoutException("timeout"))));
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    complete(std::move(expired));
}

void PendingCalls::cancelAll() {
    // Without `refuse` the table goes on taking calls afterwards, as after a lost connection.
    cancelAll(false, [](bool) {});
}

void PendingCalls::settle(std::vector<Arrival>& arrived) {
    if (arrived.empty()) {
        return;
    }
    std::vector<Completion> done;
    done.reserve(arrived.size());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& arrival : arrived) {
            auto found = m_pending.find(arrival.id);
            // The call was withdrawn, timed out or cancelled before, or an earlier arrival of this
            // batch with the same id has ended it.
            if (found == m_pending.end()) {
                continue;
            }
            if (arrival.failure != nullptr) {
                done.push_back(failure(found->second, boost::copy_exception(KivException(arrival.failure))));
            } else {
                done.push_back(Completion{std::move(found->second.promise), found->second.form, found->second.decode,
                                          std::move(arrival.reply), boost::exception_ptr()});
            }
            m_pending.erase(found);
        }
    }
    arrived.clear();
    complete(std::move(done));
}

void PendingCalls::Completion::run() {
    if (error) {
        promise.set_exception(error);
        return;
    }
    try {
        // What the decoder throws becomes the call's failure, instead of escaping into the thread
        // that runs the completion.
        promise.set_value(decode(*reply));
    } catch (...) {
        promise.set_exception(boost::current_exception());
    }
}

// Leaves the decoder empty and the reply null, which run() does not touch once an error is set.
PendingCalls::Completion PendingCalls::failure(Pending& pending, boost::exception_ptr error) {
    return Completion{std::move(pending.promise), pending.form, ReplyDecoder(), nullptr, std::move(error)};
}

std::vector<PendingCalls::Completion> PendingCalls::takeAll() {
    if (ZpbEntityEnd::mayLog()) {
        LOG4CPLUS_INFO(m_logger, "Cancel " << m_pending.size() << " pending requests. ");
    }
    std::vector<Completion> cancelled;
    cancelled.reserve(m_pending.size());
    for (auto& entry : m_pending) {
        cancelled.push_back(failure(entry.second, boost::copy_exception(KivException("Client disconnected"))));
    }
    m_pending.clear();
    return cancelled;
}

void PendingCalls::complete(std::vector<Completion>&& done) {
    // Compacts in place, keeping the order: of asynchronous A, synchronous S and asynchronous B, A
    // stays in slot 0, S runs here, B moves to slot 1 and the tail is erased.
    auto kept = done.begin();
    for (auto it = done.begin(); it != done.end(); ++it) {
        if (it->form == CallForm::Synchronous) {
            it->run();
        } else {
            // Without this test a completion already in its place would be moved onto itself.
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

} // namespace dov::kiv::zpb::detail::rr

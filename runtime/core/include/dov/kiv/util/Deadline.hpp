#pragma once

#include <dov/kiv/util/Time.hpp>

#include <chrono>
#include <future>
#include <string>

namespace dov::kiv::util {

// Where a time-out begun at some point of `Clock` ends. A time-out of UNBOUNDED_WAIT or more has
// no end, zero or a negative one ends where it began, and the sum saturates at the clock's last
// point, so no time-out overflows a clock. A wait counts on the steady clock (Deadline) unless
// its time-out is one of the wall clock, which it counts on the system clock (SystemDeadline):
// the zpb publish deadline, which its callers know on the wall clock, zpb poll, whose end is
// counted from the same clock as the ages of its samples, and DDS poll and readDataEvents.
template <typename Clock>
class BasicDeadline {
public:
    using TimePoint = typename Clock::time_point;

    static BasicDeadline after(std::chrono::milliseconds timeout, TimePoint from = Clock::now()) {
        if (isUnboundedWait(timeout)) {
            return none();
        }
        return BasicDeadline(timeout.count() <= 0 ? from : saturatingAdd(from, timeout));
    }
    // No end: the deadline of UNBOUNDED_WAIT.
    static BasicDeadline none() { return BasicDeadline(TimePoint::max()); }
    // The deadline that ends at `end`.
    static BasicDeadline until(TimePoint end) { return BasicDeadline(end); }

    // The one of the two that ends first.
    BasicDeadline earliest(const BasicDeadline& other) const { return other.m_end < m_end ? other : *this; }

    bool bounded() const { return m_end != TimePoint::max(); }
    // Whether `now` lies beyond the end; the end itself has not passed yet.
    bool passed(TimePoint now = Clock::now()) const { return bounded() && now > m_end; }
    // What is left at `now`: nothing once the end is reached, duration::max() without an end.
    typename Clock::duration left(TimePoint now = Clock::now()) const {
        if (!bounded()) {
            return Clock::duration::max();
        }
        return now >= m_end ? Clock::duration::zero() : m_end - now;
    }
    // The end; TimePoint::max() when there is none.
    TimePoint at() const { return m_end; }

    // Waits on `condition` until `done` holds or the end is reached; whether `done` holds. A
    // deadline without an end waits without one: the clocks' own waits overflow on max().
    template <typename Condition, typename Lock, typename Done>
    bool waitOn(Condition& condition, Lock& lock, Done done) const {
        if (!bounded()) {
            condition.wait(lock, done);
            return true;
        }
        return condition.wait_until(lock, m_end, done);
    }

    // Waits for `future` until the end; whether it is ready.
    template <typename Future>
    bool waitFor(const Future& future) const {
        if (!bounded()) {
            future.wait();
            return true;
        }
        return future.wait_until(m_end) == std::future_status::ready;
    }

private:
    explicit BasicDeadline(TimePoint end) : m_end(end) {}

    TimePoint m_end;
};

using Deadline = BasicDeadline<std::chrono::steady_clock>;
using SystemDeadline = BasicDeadline<std::chrono::system_clock>;

[[noreturn]] void throwNegativeTimeout(const std::string& text);

// Throws KivException with `text()` for a negative time-out; 0 and more pass. Every operation
// with a time-out checks it here, each with the text it is known by.
template <typename Text>
void checkTimeout(std::chrono::milliseconds timeout, Text&& text) {
    if (timeout.count() < 0) {
        throwNegativeTimeout(text());
    }
}

} // namespace dov::kiv::util

#pragma once

#include <fastdds/dds/core/condition/GuardCondition.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace dov::kiv::dds::detail::ps {

// The waits under way on one subscriber (poll, readDataEvents). Each enters with two guard
// conditions of its wait set: one that wake() triggers when samples are held back for the
// subscriber's reads, and one that closing the subscriber triggers; the close then waits until
// every call has left, so that no poll callback runs once it has returned. A close from a
// callback does not wait: not for the call that runs it (a poll callback that closes its
// subscriber), nor for calls on other threads, which may be waiting for it. Those calls keep
// what they use and start no callback of a closed subscriber.
class WaitGate {
public:
    // One call inside the gate, from enter() to its destruction.
    class Pass {
    public:
        Pass(WaitGate& gate, eprosima::fastdds::dds::GuardCondition& closing) : gate(gate), closing(closing) {}
        ~Pass() { gate.leave(closing); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        WaitGate& gate;
        eprosima::fastdds::dds::GuardCondition& closing;
    };

    // False once the subscriber is closed: the call must not start.
    bool enter(eprosima::fastdds::dds::GuardCondition& closing, eprosima::fastdds::dds::GuardCondition& arrived);

    // Wakes every wait under way: samples were held back for the subscriber's reads.
    void wake();

    void close();

    // The close at the process's end: waits for the calls of other threads until `deadline` at
    // the longest, also from a callback; whether they have all left.
    bool closeBy(std::chrono::steady_clock::time_point deadline);

private:
    void shut();
    bool othersLeft() const;
    void leave(eprosima::fastdds::dds::GuardCondition& closing);

    struct Waiter {
        std::thread::id thread;
        eprosima::fastdds::dds::GuardCondition* arrived;
    };

    std::mutex mutex;
    std::condition_variable left;
    std::map<eprosima::fastdds::dds::GuardCondition*, Waiter> inside;
    bool closed = false;
};

} // namespace dov::kiv::dds::detail::ps

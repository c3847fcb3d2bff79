#include "CallbackScope.hpp"

#include <kiv/dds/detail/ps/WaitGate.hpp>

#include <dov/kiv/util/ProcessEnd.hpp>

namespace dov::kiv::dds::detail::ps {

bool WaitGate::enter(eprosima::fastdds::dds::GuardCondition& closing, eprosima::fastdds::dds::GuardCondition& arrived) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (closed) {
        return false;
    }
    inside.emplace(&closing, Waiter{std::this_thread::get_id(), &arrived});
    return true;
}

void WaitGate::wake() {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [closing, waiter] : inside) {
        waiter.arrived->set_trigger_value(true);
    }
}

void WaitGate::close() {
    std::unique_lock<std::mutex> lock(mutex);
    shut();
    if (CallbackScope::inside()) {
        return;
    }
    util::ProcessEnd::wait(left, lock, [this] { return othersLeft(); });
}

bool WaitGate::closeBy(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    shut();
    return left.wait_until(lock, deadline, [this] { return othersLeft(); });
}

void WaitGate::shut() {
    closed = true;
    for (const auto& [closing, waiter] : inside) {
        closing->set_trigger_value(true);
    }
}

bool WaitGate::othersLeft() const {
    for (const auto& [closing, waiter] : inside) {
        if (waiter.thread != std::this_thread::get_id()) {
            return false;
        }
    }
    return true;
}

void WaitGate::leave(eprosima::fastdds::dds::GuardCondition& closing) {
    const std::lock_guard<std::mutex> lock(mutex);
    inside.erase(&closing);
    left.notify_all();
}

} // namespace dov::kiv::dds::detail::ps

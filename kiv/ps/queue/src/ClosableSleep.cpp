#include <kiv/ps/queue/detail/ClosableSleep.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/util/Deadline.hpp>

namespace dov::kiv::ps::queue::detail {

ClosableSleep::ClosableSleep() = default;
ClosableSleep::~ClosableSleep() = default;

void ClosableSleep::close() {
    closed.exchange(true);
    // Taken and given up so that a read about to sleep sees `closed` first or is woken.
    { std::lock_guard<std::mutex> lock(mutex); }
    condition.notify_all();
}

void ClosableSleep::sleep(const std::chrono::milliseconds& timeout) {
    check();
    util::checkTimeout(timeout, [] { return "negative timeout given to Mrv subscriber readMostRecent"; });
    {
        const auto end = util::Deadline::after(timeout);
        std::unique_lock<std::mutex> lock(mutex);
        end.waitOn(condition, lock, [this] { return closed.load(); });
    }
    check();
}

void ClosableSleep::check() const {
    if (closed.load()) {
        throw IllegalStateException("ZpbMrvSubscriber already closed");
    }
}

} // namespace dov::kiv::ps::queue::detail

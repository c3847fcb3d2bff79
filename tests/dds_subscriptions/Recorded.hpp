#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::test::dds {

// What a test's callbacks saw, in order, from whichever thread they ran on; waited for with a
// generous bound.
template <typename Entry>
class Recorded {
public:
    void add(Entry entry) {
        const std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(entry));
        changed.notify_all();
    }

    // Whether `count` entries came within the bound.
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entries.size() >= count; });
    }

    std::vector<Entry> now() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

    // One part of every entry so far (a member, or what `part` makes of the entry), in order.
    template <typename Part>
    auto now(const Part& part) const {
        std::vector<std::decay_t<std::invoke_result_t<const Part&, const Entry&>>> parts;
        for (const auto& entry : now()) {
            parts.push_back(std::invoke(part, entry));
        }
        return parts;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
};

} // namespace vorn::test::dds

#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace dov::kiv::ps::queue::detail {

// The untyped half of a most-recent-value subscriber (MapMrvSubscriber), compiled once: the
// latest value of each instance, the closed state and the sleep of the reads, which a close
// ends at once (util::ClosableWaits). Each value is an entity of the binding's class, held shared.
class MostRecentValues {
public:
    // `sameInstance`: whether two values are of one instance (the typed shell's comparison).
    explicit MostRecentValues(bool (*sameInstance)(const void* probe, const void* stored));
    ~MostRecentValues();
    MostRecentValues(const MostRecentValues&) = delete;
    MostRecentValues& operator=(const MostRecentValues&) = delete;

    // Refuses later reads and ends the reads under way at once, as closed; the stored values
    // stay until destruction.
    void close();

    // Sleeps the whole timeout (without end when it is too long for the clock), then returns
    // the stored values (shared, not copied); removes nothing. A close during the sleep ends it
    // with the closed subscriber's refusal ("ZpbMrvSubscriber already closed").
    std::vector<std::shared_ptr<const void>> readMostRecent(const std::chrono::milliseconds& timeout);

    // Keeps `value` as the latest of its instance, in place of the one stored before.
    void store(std::shared_ptr<const void> value);

    // Wakes the reads that sleep without closing (util::ClosableWaits::wakeAll), for tests.
    void wakeAll();

private:
    struct State;
    const std::unique_ptr<State> m_state;
};

} // namespace dov::kiv::ps::queue::detail

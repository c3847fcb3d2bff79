/*
 * Keeps the latest value of each instance and returns all of them after a timed sleep. Storing
 * replaces the earlier value of the same instance, and reading copies out the shared pointers
 * without removing anything. The mutex guards only the set of values; the closed state and the
 * sleep belong to the separate `sleeps`, so values can still be stored while a reader sleeps.
 */
#include <kiv/ps/queue/detail/MostRecentValues.hpp>

#include <dov/kiv/util/ClosableWaits.hpp>
#include <dov/kiv/util/Deadline.hpp>

#include <cstddef>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace dov::kiv::ps::queue::detail {
namespace {

// The refusal of a read of a closed subscriber, also of one that a close ended.
constexpr const char* closedRefusal = "ZpbMrvSubscriber already closed";

// One hash for all: a lookup compares the new value with each stored one.
struct SameHash {
    std::size_t operator()(const std::shared_ptr<const void>&) const { return 0; }
};

struct SameInstance {
    bool operator()(const std::shared_ptr<const void>& probe, const std::shared_ptr<const void>& stored) const {
        return sameInstance(probe.get(), stored.get());
    }
    bool (*sameInstance)(const void*, const void*);
};

} // namespace

struct MostRecentValues::State {
    explicit State(bool (*sameInstance)(const void*, const void*))
        : values(0, SameHash{}, SameInstance{sameInstance}) {}

    // The sleep of readMostRecent, which close() ends.
    util::ClosableWaits sleeps;
    std::mutex mutex;
    std::unordered_set<std::shared_ptr<const void>, SameHash, SameInstance> values;
};

MostRecentValues::MostRecentValues(bool (*sameInstance)(const void* probe, const void* stored))
    : m_state(std::make_unique<State>(sameInstance)) {}

MostRecentValues::~MostRecentValues() = default;

void MostRecentValues::close() { m_state->sleeps.close(); }

std::vector<std::shared_ptr<const void>> MostRecentValues::readMostRecent(const std::chrono::milliseconds& timeout) {
    // Checked ahead of the timeout, so a closed subscriber gives its own refusal even for a
    // negative timeout.
    m_state->sleeps.check(closedRefusal);
    util::checkTimeout(timeout, [] { return "negative timeout given to Mrv subscriber readMostRecent"; });
    m_state->sleeps.sleep(timeout);
    // A close cuts the sleep short. Without this second check such a read would return values as
    // if it had waited its whole timeout.
    m_state->sleeps.check(closedRefusal);
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return std::vector<std::shared_ptr<const void>>(m_state->values.begin(), m_state->values.end());
}

void MostRecentValues::store(std::shared_ptr<const void> value) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto stored = m_state->values.find(value);
    if (stored != m_state->values.end()) {
        // Inserting into the set leaves an equal element in place, so the old value has to go
        // first or the new one would be discarded.
        m_state->values.erase(stored);
    }
    m_state->values.insert(std::move(value));
}

void MostRecentValues::wakeAll() { m_state->sleeps.wakeAll(); }

} // namespace dov::kiv::ps::queue::detail

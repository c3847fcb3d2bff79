#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dov::kiv::dds::detail::binding {

// The samples that the type support could not read during one read or take of a DataReader on
// the calling thread. Fast DDS reads a payload into its sample during the read or take that
// hands the sample out, on the thread that calls it, and hands the sample out with valid data
// whatever the type support answered; the type support notes every sample it refuses here, so
// that the read that opened the scope can tell them from samples that were read. Samples of
// other reads, and refusals while no scope is open (a key computed on receipt), are not noted.
class UnreadableSamples {
public:
    UnreadableSamples() noexcept : outer(current()) { current() = this; }
    ~UnreadableSamples() { current() = outer; }

    UnreadableSamples(const UnreadableSamples&) = delete;
    UnreadableSamples& operator=(const UnreadableSamples&) = delete;

    // Whether the type support refused to read into `sample` during this scope. Should a
    // refusal not have been noted for want of memory, every sample of the scope counts as
    // refused.
    bool contains(const void* sample) const {
        return overflowed || std::find(refused.begin(), refused.end(), sample) != refused.end();
    }

    // How many refusals were noted.
    std::size_t count() const noexcept { return overflowed ? refused.size() + 1 : refused.size(); }

    // Called by deserializePayload for a sample it could not read.
    static void note(const void* sample) noexcept {
        if (UnreadableSamples* scope = current()) {
            try {
                scope->refused.push_back(sample);
            } catch (...) {
                scope->overflowed = true;
            }
        }
    }

private:
    static UnreadableSamples*& current() noexcept {
        static thread_local UnreadableSamples* open = nullptr;
        return open;
    }

    UnreadableSamples* const outer;
    std::vector<const void*> refused;
    bool overflowed = false;
};

} // namespace dov::kiv::dds::detail::binding

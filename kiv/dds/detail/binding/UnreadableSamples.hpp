#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dov::kiv::dds::detail::binding {

// The samples that the type support could not read during one read or take of a DataReader on
// the calling thread. Fast DDS reads a payload into its sample during the read or take that
// hands the sample out, on the thread that calls it, and hands a loaned sample out with valid
// data whatever the type support answered (a take into a sample of the caller's own skips the
// sample instead, and may read the next one into the same place); the type support notes every
// sample it refuses here, so that the read that opened the scope can tell them from samples
// that were read. Scopes nest; refusals while no scope is open (a key computed on receipt) are
// not noted.
class UnreadableSamples {
public:
    UnreadableSamples() noexcept : outer(current()) { current() = this; }
    ~UnreadableSamples();

    UnreadableSamples(const UnreadableSamples&) = delete;
    UnreadableSamples& operator=(const UnreadableSamples&) = delete;

    // Whether the type support refused to read into `sample` during this scope; asked of loaned
    // samples, each of which has a place of its own in the take. Should a refusal not have been
    // noted for want of memory, every sample of the scope counts as refused.
    bool contains(const void* sample) const {
        return overflowed || std::find(refused.begin(), refused.end(), sample) != refused.end();
    }

    // How many refusals were noted.
    std::size_t count() const noexcept { return overflowed ? refused.size() + 1 : refused.size(); }

    // Called by deserializePayload for a sample it could not read.
    static void note(const void* sample) noexcept;

private:
    // The innermost scope open on the calling thread. In the core: the type supports note
    // refusals into it and the subscribers' takes read them, from libraries of their own, and
    // both must see one slot.
    static UnreadableSamples*& current() noexcept;

    UnreadableSamples* const outer;
    std::vector<const void*> refused;
    bool overflowed = false;
};

} // namespace dov::kiv::dds::detail::binding

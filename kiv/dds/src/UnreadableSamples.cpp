#include <kiv/dds/detail/binding/UnreadableSamples.hpp>

namespace dov::kiv::dds::detail::binding {

UnreadableSamples::~UnreadableSamples() { current() = outer; }

void UnreadableSamples::note(const void* sample) noexcept {
    if (UnreadableSamples* scope = current()) {
        try {
            scope->refused.push_back(sample);
        } catch (...) {
            scope->overflowed = true;
        }
    }
}

UnreadableSamples*& UnreadableSamples::current() noexcept {
    static thread_local UnreadableSamples* open = nullptr;
    return open;
}

} // namespace dov::kiv::dds::detail::binding

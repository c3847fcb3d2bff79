#include <kiv/dds/detail/binding/UnreadableSamples.hpp>

namespace dov::kiv::dds::detail::binding {

UnreadableSamples::~UnreadableSamples() { current() = outer; }

UnreadableSamples*& UnreadableSamples::current() noexcept {
    static thread_local UnreadableSamples* open = nullptr;
    return open;
}

} // namespace dov::kiv::dds::detail::binding

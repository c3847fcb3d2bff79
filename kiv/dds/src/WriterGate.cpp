#include "WriterGate.hpp"

#include <dov/kiv/util/ProcessEnd.hpp>

namespace dov::kiv::dds::detail::ps {

WriterGate::Writer WriterGate::close() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!util::ProcessEnd::wait(ended, lock, [this] { return writing == 0; })) {
        return nullptr;
    }
    return std::move(writer);
}

bool WriterGate::released() {
    const std::lock_guard<std::mutex> lock(mutex);
    return writer == nullptr;
}

} // namespace dov::kiv::dds::detail::ps

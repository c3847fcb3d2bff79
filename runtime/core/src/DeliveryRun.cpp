#include <dov/kiv/util/DeliveryRun.hpp>

namespace dov::kiv::util {
namespace {

thread_local DeliveryRun* t_run = nullptr;

} // namespace

DeliveryRun::DeliveryRun() : m_outermost(t_run == nullptr) {
    if (m_outermost) {
        t_run = this;
    }
}

DeliveryRun::~DeliveryRun() {
    if (!m_outermost) {
        return;
    }
    // The run is over before what it kept goes: giving it back must not find the run open.
    t_run = nullptr;
    while (!m_kept.empty()) {
        m_kept.pop_back();
    }
}

DeliveryRun* DeliveryRun::current() { return t_run; }

DeliveryRun::Kept* DeliveryRun::kept(const void* key) const {
    for (const auto& [owner, held] : m_kept) {
        if (owner == key) {
            return held.get();
        }
    }
    return nullptr;
}

void DeliveryRun::keep(const void* key, std::unique_ptr<Kept> kept) { m_kept.emplace_back(key, std::move(kept)); }

} // namespace dov::kiv::util

#pragma once

#include <dov/kiv/dds/detail/ProcessEnd.hpp>

#include <chrono>
#include <mutex>

namespace dov::kiv::dds::detail::ps {

// What the process's end keeps of an entity (ProcessEnd::Part): a pointer that the entity's
// destruction clears, under a lock that the end holds while it runs the entity's endAtExit.
template <typename Entity>
class ExitPart : public ProcessEnd::Part {
public:
    explicit ExitPart(Entity* entity) : entity(entity) {}

    bool endAtExit(std::chrono::steady_clock::time_point deadline) noexcept override {
        const std::lock_guard<std::mutex> lock(mutex);
        return entity == nullptr || entity->endAtExit(deadline);
    }

    // Called first by the entity's destructor.
    void forget() {
        const std::lock_guard<std::mutex> lock(mutex);
        entity = nullptr;
    }

private:
    std::mutex mutex;
    Entity* entity;
};

} // namespace dov::kiv::dds::detail::ps

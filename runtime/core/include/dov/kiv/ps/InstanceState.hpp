#pragma once

#include <cstdint>

namespace dov::kiv::ps {

// Life state of the instance a data event belongs to. ANY is meaningful in filters only.
enum class InstanceState : std::int32_t {
    ALIVE = 0,
    NOT_ALIVE = 1,
    ANY = 2,
};

// What a data event tells about its instance.
enum class InstanceEvent : std::int32_t {
    NEW_INSTANCE = 0, // first sample of an instance, or of a new life of its source
    UPDATE = 1,       // a further sample of a known instance
    NOT_ALIVE = 2,    // the instance is no longer alive
};

} // namespace dov::kiv::ps

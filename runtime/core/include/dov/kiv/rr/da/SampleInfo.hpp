#pragma once

#include <cstdint>

namespace dov::kiv::rr::da {

// What a data-access read tells about the value it delivered.
struct SampleInfo {
    // Whether a value was delivered; false when none has been written for the type.
    bool valid = false;
    // Position of the delivered value among the writes of its type, from 1.
    std::uint64_t sequence = 0;
};

} // namespace dov::kiv::rr::da

#pragma once

// What a log capture holds, counted: the capture takes every level, while a test usually asks
// how many records were warnings, or errors, or worse.

#include <dov/kiv/testing/LogCapture.hpp>

#include <log4cplus/loglevel.h>

#include <cstddef>

namespace vorn_test {

// The records of `level` and above.
inline std::size_t recordsAtLeast(const dov::kiv::testing::LogCapture& log, log4cplus::LogLevel level) {
    std::size_t n = 0;
    for (const auto& record : log.records()) {
        n += record.level >= level ? 1 : 0;
    }
    return n;
}

} // namespace vorn_test

#pragma once

#include <dov/kiv/KivException.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>

namespace dov::kiv::ps::detail {

// The sample as a binding's entity class ST, without a copy. A sample of another binding of
// the same type is refused with `refusal`, logged and thrown, never converted.
template <typename ST, typename T>
const ST& entityOf(const T& sample, log4cplus::Logger& logger, const char* refusal) {
    const auto* impl = dynamic_cast<const ST*>(&sample);
    if (impl == nullptr) {
        const std::string message = refusal;
        LOG4CPLUS_ERROR(logger, message);
        throw dov::kiv::IllegalStateException(message);
    }
    return *impl;
}

} // namespace dov::kiv::ps::detail

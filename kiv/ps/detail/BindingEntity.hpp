#pragma once

#include <dov/kiv/KivException.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>

#include <string>

namespace dov::kiv::ps::detail {

// A sample of the interface type T seen as the binding's entity class ST, without a copy. A
// sample of another implementation of T (another binding's, or the application's own) is
// refused, never converted: `refusal` is logged as an ERROR on `logger` and thrown as an
// IllegalStateException. The record names the caller's file, line and function (the defaults
// take them at the call) rather than this file's, so that it shows which binding refused.
template <typename ST, typename T>
const ST& bindingEntity(const T& sample, const log4cplus::Logger& logger, const std::string& refusal,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                        const char* function = __builtin_FUNCTION()) {
    const auto* entity = dynamic_cast<const ST*>(&sample);
    if (entity == nullptr) {
        if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) {
            logger.forcedLog(log4cplus::ERROR_LOG_LEVEL, refusal, file, line, function);
        }
        throw IllegalStateException(refusal);
    }
    return *entity;
}

} // namespace dov::kiv::ps::detail

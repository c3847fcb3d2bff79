#pragma once

#include <dov/kiv/KivException.hpp>

#include <functional>
#include <string>

namespace dov::kiv::testing {

// The text of the KivException that `action` throws; "no failure" when it throws none.
inline std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const KivException& e) {
        return e.what();
    }
    return "no failure";
}

} // namespace dov::kiv::testing

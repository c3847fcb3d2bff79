#pragma once

#include <dov/kiv/bindings/Gil.hpp>

#include <memory>

namespace dov::kiv::bindings {

// Deleter of native objects whose destruction waits for middleware threads (subscriptions,
// listener registrations): those threads may be waiting for the interpreter lock to call
// into Python, so the lock is given up while the object goes. Once the exit has given up on
// threads still running Python code, the object is left as it is: it might wait for them.
template <typename T>
struct GilReleasingDelete {
    void operator()(T* object) const {
        if (InterpreterDoor::instance().abandoned()) {
            return;
        }
        ReleasedGil released;
        delete object;
    }
};

template <typename T>
using GilReleasingPtr = std::unique_ptr<T, GilReleasingDelete<T>>;

} // namespace dov::kiv::bindings

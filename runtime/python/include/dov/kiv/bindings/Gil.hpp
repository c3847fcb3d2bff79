#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace dov::kiv::bindings {

// Gives up the interpreter lock for the life of the guard when the calling thread holds
// it, and does nothing otherwise: the same native operation is called from Python threads
// and from native threads that never held the lock.
class ReleasedGil {
public:
    ReleasedGil() {
        if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
            m_release.emplace();
        }
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    std::optional<pybind11::gil_scoped_release> m_release;
};

// Whether Python objects may still be touched: an interpreter that has begun to finalise
// must not be entered from a native thread, so references still held then are leaked on
// purpose rather than released.
inline bool interpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0;
#else
    return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0;
#endif
}

// Drops a Python reference from any thread: takes the interpreter lock for it, or leaks the
// reference once the interpreter is finalising.
inline void releaseWithGil(pybind11::object& object) {
    if (!object) {
        return;
    }
    if (!interpreterAlive()) {
        object.release();
        return;
    }
    pybind11::gil_scoped_acquire gil;
    object = pybind11::object();
}

} // namespace dov::kiv::bindings

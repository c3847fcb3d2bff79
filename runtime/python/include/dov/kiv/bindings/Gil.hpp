#pragma once

#include <dov/kiv/util/DeliveryRun.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace dov::kiv::bindings {

// Whether Python objects may still be touched: an interpreter that has begun to finalise
// must not be entered from another thread, so references still held then are leaked on
// purpose rather than released.
inline bool interpreterAlive() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0;
#else
    return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0;
#endif
}

// The way of native threads back into Python (servants, connection listeners, and Python
// threads returning from a native call). Python closes it when the interpreter begins to
// exit and waits for the threads inside: a thread that took the interpreter lock after
// finalisation had begun would be ended by the interpreter, unwinding native frames that
// cannot be unwound. One gate per module; every module closes its own at exit.
class PythonGate {
public:
    // Never destroyed: native threads may still pass the gate while the process runs its
    // exit handlers, and must not find its mutex and condition gone.
    static PythonGate& instance() {
        static PythonGate* const gate = new PythonGate();
        return *gate;
    }

    // Closes the gate at interpreter exit; call once while the module initialises.
    static void closeAtExit() {
        static bool registered = false;
        if (!registered) {
            pybind11::module_::import("atexit").attr("register")(
                pybind11::cpp_function([] { instance().close(std::chrono::seconds(5)); }));
            registered = true;
        }
    }

    bool closed() const { return m_closing.load(); }

    // A pass through the gate, or none (false) once it is closed.
    class Pass {
    public:
        Pass() : m_gate(instance()), m_entered(m_gate.enter()) {}
        ~Pass() {
            if (m_entered) {
                m_gate.leave();
            }
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        PythonGate& m_gate;
        bool m_entered;
    };

private:
    bool enter() {
        m_active.fetch_add(1);
        if (m_closing.load()) {
            leave();
            return false;
        }
        return true;
    }

    void leave() {
        if (m_active.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_idle.notify_all();
        }
    }

    // Lets the calls inside finish (they need the interpreter lock, which is given up for
    // the wait), at most for `timeout`. Runs on the exiting thread, before finalisation.
    void close(std::chrono::milliseconds timeout) {
        m_closing.store(true);
        PyThreadState* state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_idle.wait_for(lock, timeout, [this] { return m_active.load() == 0; });
        }
        PyEval_RestoreThread(state);
    }

    std::atomic<int> m_active{0};
    std::atomic<bool> m_closing{false};
    std::mutex m_mutex;
    std::condition_variable m_idle;
};

// Gives up the interpreter lock for the life of the guard when the calling thread holds it,
// and does nothing otherwise: the same native operation is called from Python threads and
// from native threads that never held the lock.
//
// Once the interpreter has begun to exit the lock is kept (the exiting thread goes on with
// it); a thread that gave the lock up before and comes back then never returns to Python:
// it waits until the process ends.
class ReleasedGil {
public:
    ReleasedGil() {
        if (interpreterAlive() && !PythonGate::instance().closed() && PyGILState_Check() != 0) {
            m_state = PyEval_SaveThread();
        }
    }
    ~ReleasedGil() {
        if (m_state == nullptr) {
            return;
        }
        PythonGate::Pass pass;
        while (!pass) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
        PyEval_RestoreThread(m_state);
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* m_state = nullptr;
};

// The interpreter lock for a callback into Python from a middleware thread (or a Python
// thread that gave the lock up for a native call), taken with no native lock held. Inside a
// delivery run (util::DeliveryRun) the lock taken for the first callback is kept for the
// ones that follow and given back when the run ends: the samples a subscription has ready
// cost one acquisition, not one each. False, and nothing may be called, once the interpreter
// has begun to exit.
class CallbackGil {
public:
    CallbackGil() {
        if (!interpreterAlive() || PythonGate::instance().closed()) {
            return;
        }
        if (PyGILState_Check() != 0) {
            // Kept by this thread's run, or held by the thread that calls.
            m_usable = true;
            return;
        }
        if (auto* run = dov::kiv::util::DeliveryRun::current(); run != nullptr && run->kept(&runKey) == nullptr) {
            auto held = std::make_unique<HeldForRun>();
            if (held->pass) {
                held->state = ensure();
                held->acquired = true;
                run->keep(&runKey, std::move(held));
                m_usable = true;
            }
            return;
        }
        // Outside a run, or inside a callback of the run that gave the kept lock up for a
        // native call of its own: taken for this callback alone.
        m_pass.emplace();
        if (*m_pass) {
            m_state = ensure();
            m_acquired = true;
            m_usable = true;
        }
    }

    ~CallbackGil() {
        if (m_acquired) {
            PyGILState_Release(m_state);
        }
    }

    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;

    explicit operator bool() const { return m_usable; }

private:
    // PyGILState_Ensure on a thread state that the calling thread keeps for its life. A
    // middleware thread has none of its own; one made and deleted per call would cost
    // allocations and a fresh frame stack each time. The kept one is not deleted when the
    // thread ends, since that needs the interpreter lock, which the thread that joins this
    // one may hold: the interpreter frees it when it finalises.
    static PyGILState_STATE ensure() {
        thread_local bool kept = false;
        if (!kept) {
            kept = true;
            if (PyGILState_GetThisThreadState() == nullptr) {
                PyGILState_Ensure();
                PyEval_SaveThread();
            }
        }
        return PyGILState_Ensure();
    }

    // The lock and the gate pass a run keeps.
    struct HeldForRun : dov::kiv::util::DeliveryRun::Kept {
        ~HeldForRun() override {
            if (acquired) {
                PyGILState_Release(state);
            }
        }
        PythonGate::Pass pass;
        PyGILState_STATE state = PyGILState_UNLOCKED;
        bool acquired = false;
    };

    static inline const char runKey = 0;

    std::optional<PythonGate::Pass> m_pass;
    PyGILState_STATE m_state = PyGILState_UNLOCKED;
    bool m_acquired = false;
    bool m_usable = false;
};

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

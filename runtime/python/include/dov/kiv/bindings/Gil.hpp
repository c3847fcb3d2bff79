#pragma once

#include <dov/kiv/util/DeliveryRun.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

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

// Where a thread ends up that may not take the interpreter lock again and cannot leave
// without it (it is between Python frames): it sleeps until the process ends.
[[noreturn]] inline void waitForProcessEnd() {
    for (;;) {
        ::pause();
    }
}

// The door of native threads into Python (callbacks, servants, connection listeners, the
// release of Python references, and Python threads returning from a native call), and the
// interpreter's part of the end of the process (util::ProcessEnd). The interpreter ends a
// thread that takes its lock once finalisation has begun, unwinding native frames that cannot
// be unwound, so the end begins when the interpreter begins to exit, before finalisation, from
// an atexit function of Python's, with the interpreter lock given up for the whole end: what it
// refuses from then on is the door, through which no thread comes in but those already inside,
// which may come back from their native calls; what it ends is their Python code, waited for
// until the end's deadline (the one for the whole end, the bindings' included); what it keeps
// for good is whatever a thread still running then holds: it never takes the lock again, and
// what it holds is left as it is. Threads without a pass that call into the middleware once
// the end has begun give the lock up as every call does, and wait on their way back for the
// end of the process; only the ending thread keeps it, to finalise.
//
// One door for the process: the first module to load makes it and enlists it with the end,
// the others find it in the binding layer's shared data, so the end waits once, whatever the
// modules.
class InterpreterDoor final : public dov::kiv::util::ProcessEnd::Part {
public:
    static InterpreterDoor& instance() { return *attached(); }

    // Attaches the calling module to the process's door, made (and enlisted with the end) by
    // the first module that calls it; every module calls it as it initialises, with the
    // interpreter lock.
    static void attach() {
        if (attached() != nullptr) {
            return;
        }
        auto* door = static_cast<InterpreterDoor*>(pybind11::get_shared_data(sharedName));
        if (door == nullptr) {
            // Never destroyed: native threads may still pass the door while the process runs
            // its exit handlers, and must not find its mutex and condition gone.
            door = new InterpreterDoor();
            pybind11::set_shared_data(sharedName, door);
            dov::kiv::util::ProcessEnd::enlist(std::shared_ptr<InterpreterDoor>(door, [](InterpreterDoor*) {}),
                                               dov::kiv::util::ProcessEnd::Stage::interpreter);
            pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
                PyThreadState* state = PyEval_SaveThread();
                dov::kiv::util::ProcessEnd::run();
                PyEval_RestoreThread(state);
            }));
        }
        attached() = door;
    }

    // Whether the door has begun to close: new threads are refused.
    bool closed() const { return m_state.load() != State::open; }

    // Whether the end gave up waiting for threads still inside: what they hold stays as it
    // is, and whatever would wait for them must not.
    bool abandoned() const { return m_abandoned.load(); }

    // A pass through the door, or none (false). While the door closes, a thread that holds a
    // pass already (a callback coming back from a native call of its own) may still come back
    // in; once the end has stopped waiting, none does. The holder takes the interpreter lock
    // and then says so (tookLock): the end does not go on while a thread it let in is still
    // on its way to the lock.
    class Pass {
    public:
        Pass() : m_door(instance()), m_entered(m_door.enter()), m_onTheWay(m_entered) {}
        ~Pass() {
            if (m_onTheWay) {
                m_door.arrived();
            }
            if (m_entered) {
                m_door.leave();
            }
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return m_entered; }

        void tookLock() {
            if (m_onTheWay) {
                m_onTheWay = false;
                m_door.arrived();
            }
        }

    private:
        InterpreterDoor& m_door;
        bool m_entered;
        bool m_onTheWay;
    };

    // Whether the door lets the calling thread in, or back in once it gives the interpreter
    // lock up.
    bool letsIn() const {
        const State state = m_state.load();
        return state == State::open || (state == State::closing && depth() > 0);
    }

    // Whether the calling thread is the one ending the process, which goes on to finalise the
    // interpreter and so keeps its lock once the door has closed.
    bool endsTheProcess() const { return closed() && ::pthread_equal(m_endingThread.load(), ::pthread_self()) != 0; }

    // The end: no thread without a pass comes in any more.
    void refuse() noexcept override {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_endingThread.store(::pthread_self());
        m_state.store(State::closing);
    }

    // Lets the threads inside finish (they need the interpreter lock, which the ending thread
    // does not hold meanwhile) until `deadline`; then lets no thread in and waits for those let
    // in to have the lock, which they have soon.
    void end(std::chrono::steady_clock::time_point deadline) noexcept override {
        PyThreadState* state = nullptr;
        if (interpreterAlive() && PyGILState_Check() != 0) {
            state = PyEval_SaveThread();
        }
        {
            const std::intptr_t own = depth();
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_changed.wait_until(lock, deadline, [this, own] { return m_inside == own; })) {
                m_abandoned.store(true);
            }
            m_state.store(State::shut);
            m_changed.wait(lock, [this] { return m_onTheWay == 0; });
        }
        if (state != nullptr) {
            PyEval_RestoreThread(state);
        }
    }

    // A forked child has only the thread that forked: the passes of the parent's other
    // threads, and a lock one of them held, are not the child's.
    void beforeFork() noexcept override { m_mutex.lock(); }
    void afterFork(bool child) noexcept override {
        if (child) {
            m_inside = depth();
            m_onTheWay = 0;
        }
        m_mutex.unlock();
    }

private:
    enum class State { open, closing, shut };

    static inline const char* const sharedName = "dov.kiv.bindings.InterpreterDoor.1";

    InterpreterDoor() { ::pthread_key_create(&m_depthKey, nullptr); }

    // This module's view of the process's door.
    static InterpreterDoor*& attached() {
        static InterpreterDoor* door = nullptr;
        return door;
    }

    // The passes the calling thread holds, in every module.
    std::intptr_t depth() const { return reinterpret_cast<std::intptr_t>(::pthread_getspecific(m_depthKey)); }
    void setDepth(std::intptr_t passes) { ::pthread_setspecific(m_depthKey, reinterpret_cast<void*>(passes)); }

    bool enter() {
        const std::intptr_t held = depth();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const State state = m_state.load();
            if (state == State::shut || (state == State::closing && held == 0)) {
                return false;
            }
            ++m_inside;
            ++m_onTheWay;
        }
        setDepth(held + 1);
        return true;
    }

    void arrived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_onTheWay == 0) {
            m_changed.notify_all();
        }
    }

    void leave() {
        setDepth(depth() - 1);
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_inside;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<State> m_state{State::open};
    std::atomic<bool> m_abandoned{false};
    std::atomic<pthread_t> m_endingThread{};
    std::intptr_t m_inside = 0;
    std::intptr_t m_onTheWay = 0;
    pthread_key_t m_depthKey{};
};

// Gives up the interpreter lock for the life of the guard when the calling thread holds it,
// and does nothing otherwise: the same native operation is called from Python threads and
// from native threads that never held the lock.
//
// Once the end of the process has begun, the thread ending it keeps the lock (it goes on to
// finalise); every other gives it up as before, so that no native call waits with the lock
// held for something that needs it. A thread that gave the lock up and may not take it back
// (one without a pass once the door has closed, a callback the end gave up on) never returns
// to Python: it waits until the process ends.
class ReleasedGil {
public:
    ReleasedGil() {
        if (interpreterAlive() && PyGILState_Check() != 0 && !InterpreterDoor::instance().endsTheProcess()) {
            m_state = PyEval_SaveThread();
        }
    }
    ~ReleasedGil() {
        if (m_state == nullptr) {
            return;
        }
        InterpreterDoor::Pass pass;
        if (!pass) {
            waitForProcessEnd();
        }
        PyEval_RestoreThread(m_state);
        pass.tookLock();
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* m_state = nullptr;
};

// Calls `callable` with `arguments` from a thread that holds a pass and the interpreter lock.
// Python code still running when finalisation begins is ended by the interpreter as it next
// takes the lock, by unwinding the thread; the unwinding stops here, before it reaches frames
// that would touch Python or cannot be unwound, and the thread waits until the process ends.
inline pybind11::object callIntoPython(const pybind11::handle& callable, const pybind11::tuple& arguments) {
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
    } catch (...) {
        // A C++ exception can be held as the current exception; the unwinding that ends a
        // thread cannot.
        if (!std::current_exception()) {
            waitForProcessEnd();
        }
        throw;
    }
    if (result == nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

// The interpreter lock for a callback into Python from a middleware thread (or a Python
// thread that gave the lock up for a native call), taken with no native lock held. Inside a
// delivery run (util::DeliveryRun) the lock taken for the first callback is kept for the
// ones that follow and given back when the run ends: the samples a subscription has ready
// cost one acquisition, not one each. False, and nothing may be called, once the interpreter
// has begun to exit.
class CallbackGil {
public:
    CallbackGil() {
        if (!interpreterAlive() || !InterpreterDoor::instance().letsIn()) {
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
                held->pass.tookLock();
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
            m_pass->tookLock();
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
    // A Python thread state that a middleware thread keeps from call to call: one made and
    // deleted per call would cost allocations and a fresh frame stack each time. It goes with
    // the thread: the thread takes the interpreter lock once more as it ends, to clear and
    // delete it, unless the door is closed by then (the interpreter frees it as it
    // finalises). The thread that joins an ending middleware thread therefore does so
    // without the interpreter lock.
    struct KeptState {
        KeptState() = default;
        KeptState(const KeptState&) = delete;
        KeptState& operator=(const KeptState&) = delete;
        ~KeptState() {
            if (state == nullptr || !interpreterAlive()) {
                return;
            }
            InterpreterDoor::Pass pass;
            if (!pass) {
                return;
            }
            PyEval_RestoreThread(state);
            pass.tookLock();
            PyThreadState_Clear(state);
            PyThreadState_DeleteCurrent();
        }
        bool looked = false;
        PyThreadState* state = nullptr;
    };

    // PyGILState_Ensure on the thread state the calling thread keeps, made here the first
    // time unless the thread has one already (a Python thread's own, or one another module
    // made for it).
    static PyGILState_STATE ensure() {
        thread_local KeptState kept;
        if (!kept.looked) {
            kept.looked = true;
            if (PyGILState_GetThisThreadState() == nullptr) {
                PyGILState_Ensure();
                kept.state = PyEval_SaveThread();
            }
        }
        return PyGILState_Ensure();
    }

    // The lock and the door's pass a run keeps.
    struct HeldForRun : dov::kiv::util::DeliveryRun::Kept {
        ~HeldForRun() override {
            if (acquired) {
                PyGILState_Release(state);
            }
        }
        InterpreterDoor::Pass pass;
        PyGILState_STATE state = PyGILState_UNLOCKED;
        bool acquired = false;
    };

    static inline const char runKey = 0;

    std::optional<InterpreterDoor::Pass> m_pass;
    PyGILState_STATE m_state = PyGILState_UNLOCKED;
    bool m_acquired = false;
    bool m_usable = false;
};

// Drops a Python reference from any thread: under the interpreter lock, taken through the
// door when the thread does not hold it; leaked once the door lets the thread in no more.
inline void releaseWithGil(pybind11::object& object) {
    if (!object) {
        return;
    }
    if (!interpreterAlive()) {
        object.release();
        return;
    }
    if (PyGILState_Check() != 0) {
        object = pybind11::object();
        return;
    }
    InterpreterDoor::Pass pass;
    if (!pass) {
        object.release();
        return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    pass.tookLock();
    object = pybind11::object();
    PyGILState_Release(state);
}

} // namespace dov::kiv::bindings

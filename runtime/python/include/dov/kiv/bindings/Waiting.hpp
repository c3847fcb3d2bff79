#pragma once

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Timeout.hpp>

#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/ReplyWait.hpp>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace dov::kiv::bindings {

// How a Python call waits in native code: without the interpreter lock, in slices, taking the
// lock back between two slices to run the signal handlers, so that Ctrl-C (a KeyboardInterrupt
// from the default handler, or whatever a handler of the program raises) ends the wait within
// a slice. Python runs signal handlers on its main thread only; a slice also bounds how long
// a wait goes on once something else asked it to end (a polled callback that raised
// SystemExit).
constexpr std::chrono::milliseconds waitSlice{50};

// Runs the signal handlers that are due, when the calling thread holds the interpreter lock;
// what a handler raises leaves as error_already_set.
inline void checkSignals() {
    if (PyGILState_Check() != 0 && PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

// The end of a wait of a time-out: the middleware's own deadline, which an unbounded time-out
// never reaches.
class WaitEnd {
public:
    explicit WaitEnd(std::chrono::milliseconds timeout) : m_end(util::Deadline::after(timeout)) {}

    explicit WaitEnd(Timeout timeout) : m_end(timeout.deadline()) {}

    // Reached: nothing is left of the time-out.
    bool passed() const { return m_end.left() == std::chrono::steady_clock::duration::zero(); }

    // The next slice: what is left of the time-out, at most waitSlice, rounded up to whole
    // milliseconds so that a slice never asks for a wait of 0 while time is left.
    std::chrono::milliseconds slice() const {
        if (!m_end.bounded()) {
            return waitSlice;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end.left());
        return std::clamp(left, std::chrono::milliseconds(1), waitSlice);
    }

private:
    util::Deadline m_end;
};

// Whether the calling thread runs Python's signal handlers: the main thread, holding the
// interpreter lock, while the interpreter runs.
inline bool runsSignalHandlers() {
    namespace py = pybind11;
    if (PyGILState_Check() == 0 || !interpreterAlive() || InterpreterDoor::instance().closed()) {
        return false;
    }
    // The main thread is asked for each time: a fork from another thread makes that thread
    // the main one.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> mainThread;
    const py::object& ask =
        mainThread.call_once_and_store_result([] { return py::module_::import("threading").attr("main_thread"); })
            .get_stored();
    return ask().attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// Waits until `ready(slice)`, a wait of at most `slice` that answers whether what it waits for
// has come, answers true, or until `end` has passed (false). Called with the interpreter lock,
// which is given up for each slice.
template <typename Ready>
bool waitInSlices(const WaitEnd& end, Ready&& ready) {
    for (;;) {
        {
            ReleasedGil released;
            if (ready(end.slice())) {
                return true;
            }
        }
        if (end.passed()) {
            return false;
        }
        checkSignals();
    }
}

namespace detail {

// The interpreter lock taken back for a moment by a thread that gave it up for a native call
// (ReleasedGil), and given up again: not taken once the interpreter is exiting, nor by a thread
// that kept it (a ReleasedGil made while the interpreter began to exit gives nothing up).
class RetakenGil {
public:
    RetakenGil() {
        if (!interpreterAlive() || PyGILState_Check() != 0) {
            return;
        }
        m_pass.emplace();
        PyThreadState* state = *m_pass ? PyGILState_GetThisThreadState() : nullptr;
        if (state == nullptr) {
            m_pass.reset();
            return;
        }
        PyEval_RestoreThread(state);
        m_pass->tookLock();
        m_held = true;
    }
    ~RetakenGil() {
        if (m_held) {
            PyEval_SaveThread();
        }
    }
    RetakenGil(const RetakenGil&) = delete;
    RetakenGil& operator=(const RetakenGil&) = delete;

    explicit operator bool() const { return m_held; }

private:
    std::optional<InterpreterDoor::Pass> m_pass;
    bool m_held = false;
};

// The main thread's wait for the reply of its synchronous command: in slices, taking the
// interpreter lock back between two of them to run the signal handlers. What a handler raises
// gives the call up.
class SlicedReplyWait final : public util::ReplyWait {
public:
    bool wait(const Ready& ready, std::chrono::milliseconds timeout) override {
        const WaitEnd end(timeout);
        for (;;) {
            if (ready(end.slice())) {
                return true;
            }
            if (end.passed()) {
                return false;
            }
            RetakenGil gil;
            if (gil) {
                checkSignals();
            }
        }
    }
};

} // namespace detail

// Makes a synchronous command of a client whose calls wait through util::ReplyWait on the
// calling thread, without the interpreter lock. On the main thread the wait for the reply is
// cut into slices between which the signal handlers run: when one raises, its exception leaves
// at once and the reply goes unread. `call` touches no Python object.
template <typename Call>
auto callWaitingInSlices(Call&& call) -> decltype(call()) {
    if (!runsSignalHandlers()) {
        ReleasedGil released;
        return call();
    }
    detail::SlicedReplyWait sliced;
    const util::ReplyWait::Installed installed(sliced);
    ReleasedGil released;
    return call();
}

namespace detail {

// Threads that run calls which cannot be waited for in slices, for the main thread. Never
// destroyed, nor are the threads joined: a call the program gave up on may still be running
// while the process exits. A forked child starts with none: the helpers of the parent, and
// the lock they shared, stayed in the parent. Asked for by the main thread, with the
// interpreter lock.
class CallHelpers {
public:
    static CallHelpers& instance() {
        CallHelpers*& helpers = current();
        if (helpers->m_made.inherited()) {
            helpers = new CallHelpers();
        }
        return *helpers;
    }

    void run(std::function<void()> call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(call));
        if (m_idle > 0) {
            m_wake.notify_one();
            return;
        }
        std::thread([this] { serve(); }).detach();
    }

private:
    static CallHelpers*& current() {
        static CallHelpers* helpers = new CallHelpers();
        return helpers;
    }

    [[noreturn]] void serve() {
        for (;;) {
            std::function<void()> call;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_idle;
                m_wake.wait(lock, [this] { return !m_calls.empty(); });
                --m_idle;
                call = std::move(m_calls.front());
                m_calls.pop_front();
            }
            // The call owns what it uses (the client, copies of the arguments) and lets go of
            // it here, on this thread, without the interpreter lock.
            call();
        }
    }

    const util::ForkStamp m_made;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_calls;
    int m_idle = 0;
};

} // namespace detail

// Makes a native call that waits and cannot be cut into slices (a synchronous command of a
// client that waits in one piece, whose time-out the client applies) without the interpreter
// lock. On the main thread the call runs on a helper thread while the caller waits for it in
// slices: when a signal handler raises, its exception leaves at once and the call goes on by
// itself, its result dropped. `call` must own what it uses and touch no Python object.
// Elsewhere the call runs on the calling thread, as no signal handler can run there.
template <typename Call>
auto callInterruptibly(Call call) -> decltype(call()) {
    using Result = decltype(call());
    if (!runsSignalHandlers()) {
        ReleasedGil released;
        return call();
    }
    // The outcome goes from the helper to the caller under a lock, and the helper keeps no
    // reference to it: what the caller takes (an exception above all, whose count of
    // references the sanitizers cannot see) is the caller's alone.
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::optional<std::conditional_t<std::is_void_v<Result>, std::monostate, Result>> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto owned = std::make_shared<Call>(std::move(call));
    detail::CallHelpers::instance().run([outcome, owned] {
        Call& call = *owned;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<Result>) {
                call();
                std::lock_guard<std::mutex> lock(outcome->mutex);
                outcome->value.emplace();
            } else {
                Result value = call();
                std::lock_guard<std::mutex> lock(outcome->mutex);
                outcome->value.emplace(std::move(value));
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(outcome->mutex);
        if (error) {
            outcome->error = std::move(error);
        }
        outcome->done = true;
        outcome->ended.notify_all();
    });
    waitInSlices(WaitEnd(Timeout{Timeout::unbounded}), [&](std::chrono::milliseconds slice) {
        std::unique_lock<std::mutex> lock(outcome->mutex);
        return outcome->ended.wait_for(lock, slice, [&] { return outcome->done; });
    });
    std::unique_lock<std::mutex> lock(outcome->mutex);
    if (outcome->error) {
        std::exception_ptr error = std::move(outcome->error);
        lock.unlock();
        std::rethrow_exception(std::move(error));
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*outcome->value);
    }
}

} // namespace dov::kiv::bindings

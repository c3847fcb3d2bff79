#pragma once

#include <kiv/python/detail/Delivery.hpp>

#include <pybind11/pybind11.h>

#include <optional>

namespace dov::kiv::python::detail {

// The poll that runs on this thread, as its polled callbacks see it, from its start to its
// end. A callback that raises KeyboardInterrupt or SystemExit leaves the error here, and the
// poll ends with it at its next slice: those belong to the program, not to
// sys.unraisablehook. Samples the binding hands the poll until then reach no callback. Polls
// nest (a callback may poll): the innermost counts.
class PollScope {
public:
    PollScope();
    ~PollScope();
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;

    static PollScope* current();

    bool stopped() const { return m_stop.has_value(); }

    // Keeps what a polled callback raised, to end the poll with, when it belongs to the
    // program (KeyboardInterrupt, SystemExit); false, and nothing kept, otherwise.
    bool stopsPoll(pybind11::error_already_set& error);

    // Raises what stopped the poll, if anything did.
    void rethrowIfStopped();

private:
    PollScope* m_outer;
    std::optional<pybind11::error_already_set> m_stop;
};

} // namespace dov::kiv::python::detail

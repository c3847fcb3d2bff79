#pragma once

// The waits of a Python subscriber's reads, polls and most-recent reads, which no topic type
// touches. Compiled once, in kiv-python-core.
//
// They wait in slices, as Waiting.hpp tells, each slice one call of the middleware, so that
// Ctrl-C ends them; together the slices do what one call with the whole time-out does. A
// subscriber closed between two slices ends the wait with what the earlier ones took, as a
// close during one call does. Each is called with the interpreter lock, which is given up for
// every call of the middleware.

#include <kiv/python/detail/Export.hpp>

#include <dov/kiv/bindings/Timeout.hpp>

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace dov::kiv::python {

namespace detail {

// How a binding's subscriber waits, where the bindings differ, so far as a read or poll made
// in slices must follow it to keep the meaning of one call.
struct KIV_PYTHON_CORE SubscriberWaits {
    // poll returns once maxCount callbacks ran (the queued subscribers of zpb); otherwise it
    // takes samples until its time-out and maxCount bounds each take (DDS).
    bool pollEndsAtCount = true;
    // readDataEvents with a count and a time-out of 0 waits for the count without a bound
    // (DDS); otherwise it takes what is queued and returns.
    bool zeroTimeoutWaitsForCount = false;

    // Those of the subscribers of a binding, named as the runtime names it ("zpb", "dds").
    static SubscriberWaits of(const std::string& binding);
};

// One call of the middleware: takes at most `maxCount` (0: no bound) within `timeout` and
// answers how many it has taken in all, or how many callbacks it ran.
using SliceCall = std::function<std::size_t(std::size_t maxCount, std::chrono::milliseconds timeout)>;

// readDataEvents over `read`, which adds the events it takes to the caller's list and answers
// its length. When the wait is interrupted, the events taken go with what interrupted it, as
// its attribute "events" (`taken()`, the list as Python sees it), rather than being lost.
KIV_PYTHON_CORE void readDataEventsInSlices(const SliceCall& read, std::size_t maxCount,
                                            dov::kiv::bindings::Timeout timeout, const SubscriberWaits& waits, const std::function<pybind11::object()>& taken);

// poll over `poll`, which answers how many callbacks it ran. A polled callback that raised
// KeyboardInterrupt or SystemExit ends the poll with that error (PollScope).
KIV_PYTHON_CORE std::size_t pollInSlices(const SliceCall& poll, std::size_t maxCount, dov::kiv::bindings::Timeout timeout,
                         const SubscriberWaits& waits);

// readMostRecent over `read`, which keeps what its last call read.
KIV_PYTHON_CORE void readMostRecentInSlices(const std::function<void(std::chrono::milliseconds timeout)>& read,
                            dov::kiv::bindings::Timeout timeout);

} // namespace detail

} // namespace dov::kiv::python

// The waits of a Python subscriber's reads, polls and most-recent reads, in slices of the
// middleware's calls with the interpreter lock given up for each.
#include "PollScope.hpp"

#include <kiv/python/detail/Delivery.hpp>
#include <kiv/python/detail/SlicedReads.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Waiting.hpp>

#include <dov/kiv/KivException.hpp>

namespace dov::kiv::python::detail {

using Milliseconds = std::chrono::milliseconds;
using dov::kiv::bindings::ReleasedGil;
using dov::kiv::bindings::Timeout;
using dov::kiv::bindings::WaitEnd;

SubscriberWaits SubscriberWaits::of(const std::string& binding) {
    if (binding == "dds") {
        return SubscriberWaits{false, true};
    }
    return SubscriberWaits{};
}

namespace {

// The slices of one wait, each one call: a close between two of them ends the wait with what
// the earlier ones took, a close before the first is the caller's to hear of. `call` answers
// whether the wait is over.
template <typename Call>
void sliced(const WaitEnd& end, Call&& call) {
    bool first = true;
    dov::kiv::bindings::waitInSlices(end, [&](Milliseconds slice) {
        try {
            const bool over = call(slice);
            first = false;
            return over;
        } catch (const dov::kiv::IllegalStateException&) {
            if (first) {
                throw;
            }
            return true;
        }
    });
}

} // namespace

void readDataEventsInSlices(const SliceCall& read, std::size_t maxCount, Timeout timeout,
                            const SubscriberWaits& waits, const std::function<pybind11::object()>& taken) {
    const bool waitsForCount = waits.zeroTimeoutWaitsForCount && maxCount != 0;
    if (timeout.value.count() < 0 || (timeout.value.count() == 0 && !waitsForCount)) {
        ReleasedGil released;
        read(maxCount, timeout.value);
        return;
    }
    const WaitEnd end(timeout.value.count() == 0 ? Timeout{Timeout::unbounded} : timeout);
    std::size_t count = 0;
    try {
        sliced(end, [&](Milliseconds slice) {
            count = read(maxCount == 0 ? 0 : maxCount - count, slice);
            return maxCount != 0 && count >= maxCount;
        });
    } catch (pybind11::error_already_set& interrupted) {
        if (count != 0) {
            pybind11::object error = interrupted.value();
            if (PyObject_SetAttrString(error.ptr(), "events", taken().ptr()) != 0) {
                PyErr_Clear();
            }
        }
        throw;
    }
}

std::size_t pollInSlices(const SliceCall& poll, std::size_t maxCount, Timeout timeout, const SubscriberWaits& waits) {
    const bool endsAtCount = waits.pollEndsAtCount && maxCount != 0;
    PollScope scope;
    std::size_t count = 0;
    if (timeout.value.count() <= 0) {
        {
            ReleasedGil released;
            count = poll(maxCount, timeout.value);
        }
        scope.rethrowIfStopped();
        return count;
    }
    sliced(WaitEnd(timeout), [&](Milliseconds slice) {
        count += poll(endsAtCount ? maxCount - count : maxCount, slice);
        return scope.stopped() || (endsAtCount && count >= maxCount);
    });
    scope.rethrowIfStopped();
    return count;
}

void readMostRecentInSlices(const std::function<void(Milliseconds timeout)>& read, Timeout timeout) {
    if (timeout.value.count() <= 0) {
        ReleasedGil released;
        read(timeout.value);
        return;
    }
    dov::kiv::bindings::waitInSlices(WaitEnd(timeout), [&](Milliseconds slice) {
        read(slice);
        return false;
    });
}

} // namespace dov::kiv::python::detail

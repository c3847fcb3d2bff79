#pragma once

// What a subscription's delivery into Python does that no topic type touches: the poll a
// polled callback runs in, the callable and the subscriber it is delivered to, where what the
// callable raises goes, and the subscription Python holds. Compiled once, in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>

#include <dov/kiv/ps/Subscription.hpp>

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>

namespace dov::kiv::python::detail {

// The poll that runs on this thread, as its polled callbacks see it. A callback that raises
// KeyboardInterrupt or SystemExit leaves the error here, and the poll ends with it at its next
// slice: those belong to the program, not to sys.unraisablehook. Samples the binding hands the
// poll until then reach no callback. Polls nest (a callback may poll): the innermost counts.
class PollScope;

// The poll of the calling thread, or nullptr; whether a callback it ran has stopped it.
KIV_PYTHON_CORE PollScope* currentPoll();
KIV_PYTHON_CORE bool stopped(const PollScope& poll);

// What every copy of one subscription's callback shares: the callable, and a weak reference to
// the Python object of the subscriber the subscription was made on (none when it was made on
// one lent to a callback), so that a callback receives that very object while the program
// holds it.
class DeliveryTarget;

KIV_PYTHON_CORE std::shared_ptr<const DeliveryTarget> deliveryTarget(
    std::shared_ptr<dov::kiv::bindings::KeptObject> callable, const pybind11::handle& subscriber, bool lent);

// The callable, or nothing once no owner holds it (the collector cleared them while the
// callback waited for the interpreter lock).
KIV_PYTHON_CORE pybind11::object callableOf(const DeliveryTarget& target);

// The program's own object of the subscriber while it has one, otherwise nothing: reached
// through its weak reference alone, which dies with it.
KIV_PYTHON_CORE pybind11::object subscriberOf(const DeliveryTarget& target);

// What a callable raised in a delivery: a polled callback's KeyboardInterrupt or SystemExit
// ends its poll (`poll`, nullptr when the callback is not polled); anything else goes to
// sys.unraisablehook, since it must not reach the middleware's thread, and the subscription
// goes on.
KIV_PYTHON_CORE void deliveryFailed(pybind11::error_already_set& error, const pybind11::object& callable,
                                    PollScope* poll);
KIV_PYTHON_CORE void deliveryFailed(const std::exception& error, const pybind11::object& callable);

// The callable of a subscription, held for the subscription and for the subscriber subscribed
// on: None and objects that cannot be called are refused before anything is subscribed.
KIV_PYTHON_CORE std::shared_ptr<dov::kiv::bindings::KeptObject> keptCallable(const pybind11::object& callable);

// The subscription as Python holds it, once the binding has subscribed (none when it made no
// handle): the binding's handle and the subscription's part of the callable, held until the
// handle has gone (closing it waits for the callbacks under way, outside callbacks). The
// subscriber's part of the callable goes to `owner`, the subscriber subscribed on, or is
// dropped when there is none (nullptr).
KIV_PYTHON_CORE dov::kiv::bindings::GilReleasingPtr<dov::kiv::ps::Subscription> heldSubscription(
    std::unique_ptr<dov::kiv::ps::Subscription> handle, std::shared_ptr<dov::kiv::bindings::KeptObject> callable,
    dov::kiv::bindings::KeepsPythonObjects* owner);

// A subscribe static named `name` was given None for its subscriber or its filter.
[[noreturn]] KIV_PYTHON_CORE void subscribedOnNone(const char* name);

} // namespace dov::kiv::python::detail

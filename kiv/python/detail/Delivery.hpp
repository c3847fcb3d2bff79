#pragma once

// What a subscription's delivery into Python does that no topic type touches: the poll a
// polled callback runs in, the callable and the subscriber it is delivered to, where what the
// callable raises goes, and the subscription Python holds. Compiled once, in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>

#include <dov/kiv/ps/Subscription.hpp>

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

namespace dov::kiv::python::detail {

// What every copy of one subscription's callback shares: the callable, and a weak reference to
// the Python object of the subscriber the subscription was made on (none when it was made on
// one lent to a callback), so that a callback receives that very object while the program
// holds it.
class DeliveryTarget;

// What the typed shell lends the callable for one delivery, over its own objects (`lent`):
// the subscriber, made when the program holds no object of it, and the event (no `event` for
// a notification). `end` ends what was lent once the call has returned, with the interpreter
// lock held, so that nothing the callable kept reaches the binding after the delivery.
struct Lending {
    void* lent;
    pybind11::object (*subscriber)(void* lent);
    pybind11::object (*event)(void* lent);
    void (*end)(void* lent);
};

// One delivery into Python (`polled`: the callback runs inside poll, on the polling thread).
// Returns without calling when the interpreter is exiting, or once no owner holds the callable
// (the collector cleared them while this callback waited for the interpreter lock). An
// exception of the callable goes to sys.unraisablehook: it must not reach the middleware's
// thread, and the subscription goes on; but a polled callback's KeyboardInterrupt or
// SystemExit ends its poll. The interpreter lock is taken as CallbackGil takes it: once for
// all the events of a delivery run.
KIV_PYTHON_CORE void deliver(const DeliveryTarget& target, bool polled, const Lending& lending);

// The binding's subscribe of a subscribe static, given the target every copy of the callback
// shares; called with the interpreter lock, which it gives up while the binding subscribes.
using Subscribe = std::function<std::unique_ptr<dov::kiv::ps::Subscription>(std::shared_ptr<const DeliveryTarget>)>;

// A subscribe static named `name` (`given`: it was given a subscriber and a filter, not None).
// The callable is held for the subscription and for `owner`, the subscriber subscribed on
// (nullptr: none holds it, as one lent to a callback); None and objects that cannot be called
// are refused before anything is subscribed. `subscriber` is the Python object subscribed on,
// `lent` whether it is one lent to a callback. Answers the subscription as Python holds it
// (none when the binding made no handle): the binding's handle and the subscription's part of
// the callable, held until the handle has gone (closing it waits for the callbacks under way,
// outside callbacks).
KIV_PYTHON_CORE dov::kiv::bindings::GilReleasingPtr<dov::kiv::ps::Subscription> subscribed(
    const char* name, bool given, const pybind11::object& callable, const pybind11::handle& subscriber, bool lent,
    dov::kiv::bindings::KeepsPythonObjects* owner, const Subscribe& subscribe);

} // namespace dov::kiv::python::detail

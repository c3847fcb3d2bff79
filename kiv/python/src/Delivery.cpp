// The untyped half of a subscription's delivery into Python: the poll a polled callback runs
// in, the callable and subscriber it is delivered to, where what it raises goes, and the
// subscription Python holds.
#include "PollScope.hpp"

#include <kiv/python/detail/Delivery.hpp>

#include <dov/kiv/bindings/Gil.hpp>

#include <exception>
#include <string>
#include <utility>

namespace dov::kiv::python::detail {

namespace {

PollScope*& innermost() {
    thread_local PollScope* scope = nullptr;
    return scope;
}

// The owners of a subscription's callable (KeptObject): the subscription, and the subscriber
// it was made on; each reaches the callback the binding keeps.
struct CallableOwners {
    static constexpr std::size_t subscription = 0;
    static constexpr std::size_t subscriber = 1;
    static constexpr std::size_t count = 2;
};

class HeldSubscription final : public dov::kiv::ps::Subscription, public dov::kiv::bindings::KeepsPythonObjects {
public:
    HeldSubscription(std::unique_ptr<dov::kiv::ps::Subscription> handle,
                     std::shared_ptr<dov::kiv::bindings::KeptObject> callable)
        : m_handle(std::move(handle)) {
        m_kept.add(std::move(callable), CallableOwners::subscription);
    }

    void close() override { m_handle->close(); }

    dov::kiv::bindings::KeptObjects& keptObjects() override { return m_kept; }

private:
    dov::kiv::bindings::KeptObjects m_kept;
    std::unique_ptr<dov::kiv::ps::Subscription> m_handle;
};

} // namespace

PollScope::PollScope() : m_outer(innermost()) { innermost() = this; }

PollScope::~PollScope() { innermost() = m_outer; }

PollScope* PollScope::current() { return innermost(); }

bool PollScope::stopsPoll(pybind11::error_already_set& error) {
    if (!error.matches(PyExc_KeyboardInterrupt) && !error.matches(PyExc_SystemExit)) {
        return false;
    }
    if (!m_stop) {
        m_stop.emplace(std::move(error));
    }
    return true;
}

void PollScope::rethrowIfStopped() {
    if (m_stop) {
        pybind11::error_already_set error = std::move(*m_stop);
        m_stop.reset();
        throw error;
    }
}

class DeliveryTarget {
public:
    DeliveryTarget(std::shared_ptr<dov::kiv::bindings::KeptObject> kept, const pybind11::handle& subscriber, bool lent)
        : callable(std::move(kept)),
          subscriber(lent ? pybind11::object(pybind11::none()) : pybind11::object(pybind11::weakref(subscriber))) {}
    ~DeliveryTarget() { dov::kiv::bindings::releaseWithGil(subscriber); }
    DeliveryTarget(const DeliveryTarget&) = delete;
    DeliveryTarget& operator=(const DeliveryTarget&) = delete;

    dov::kiv::bindings::NativeUse callable;
    pybind11::object subscriber;
};

namespace {

// The program's own object of the subscriber while it has one, otherwise nothing: reached
// through its weak reference alone, which dies with it.
pybind11::object subscriberOf(const DeliveryTarget& target) {
    if (target.subscriber.is_none()) {
        return pybind11::object();
    }
    return dov::kiv::bindings::referent(target.subscriber);
}

// What a callable raised in a delivery: a polled callback's KeyboardInterrupt or SystemExit
// ends its poll (`poll`, nullptr when the callback is not polled); anything else goes to
// sys.unraisablehook.
void deliveryFailed(pybind11::error_already_set& error, const pybind11::object& callable, PollScope* poll) {
    if (poll != nullptr && poll->stopsPoll(error)) {
        return;
    }
    error.discard_as_unraisable(pybind11::str(callable));
}

void deliveryFailed(const std::exception& error, const pybind11::object& callable) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
    PyErr_WriteUnraisable(callable.ptr());
}

// The subscription as Python holds it, once the binding has subscribed (none when it made no
// handle). The subscriber's part of the callable goes to `owner`, or is dropped when there is
// none (nullptr).
dov::kiv::bindings::GilReleasingPtr<dov::kiv::ps::Subscription> heldSubscription(
    std::unique_ptr<dov::kiv::ps::Subscription> handle, std::shared_ptr<dov::kiv::bindings::KeptObject> callable,
    dov::kiv::bindings::KeepsPythonObjects* owner) {
    using Handle = dov::kiv::bindings::GilReleasingPtr<dov::kiv::ps::Subscription>;
    // Should anything here fail, the binding's handle goes as the one Python holds would.
    Handle made(handle.release());
    if (owner != nullptr) {
        owner->keptObjects().add(callable, CallableOwners::subscriber);
    } else {
        callable->drop(CallableOwners::subscriber);
    }
    if (!made) {
        callable->drop(CallableOwners::subscription);
        return Handle();
    }
    return Handle(
        new HeldSubscription(std::unique_ptr<dov::kiv::ps::Subscription>(made.release()), std::move(callable)));
}

} // namespace

void deliver(const DeliveryTarget& target, bool polled, const Lending& lending) {
    namespace py = pybind11;
    PollScope* poll = polled ? PollScope::current() : nullptr;
    if (poll != nullptr && poll->stopped()) {
        return;
    }
    dov::kiv::bindings::CallbackGil gil;
    if (!gil) {
        return;
    }
    const py::object callable = target.callable.kept().get();
    if (!callable) {
        return;
    }
    try {
        py::object who = subscriberOf(target);
        if (!who) {
            who = lending.subscriber(lending.lent);
        }
        const py::tuple arguments = lending.event != nullptr ? py::make_tuple(who, lending.event(lending.lent))
                                                             : py::make_tuple(who);
        dov::kiv::bindings::callIntoPython(callable, arguments);
    } catch (py::error_already_set& error) {
        deliveryFailed(error, callable, poll);
    } catch (const std::exception& error) {
        deliveryFailed(error, callable);
    }
    lending.end(lending.lent);
}

dov::kiv::bindings::GilReleasingPtr<dov::kiv::ps::Subscription> subscribed(
    const char* name, bool given, const pybind11::object& callable, const pybind11::handle& subscriber, bool lent,
    dov::kiv::bindings::KeepsPythonObjects* owner, const Subscribe& subscribe) {
    if (!given) {
        throw pybind11::type_error(std::string(name) + " needs a subscriber and a filter, not None");
    }
    if (callable.is_none() || PyCallable_Check(callable.ptr()) == 0) {
        throw pybind11::type_error("a subscription needs a callable");
    }
    auto kept = std::make_shared<dov::kiv::bindings::KeptObject>(callable, CallableOwners::count);
    auto handle = subscribe(std::make_shared<const DeliveryTarget>(kept, subscriber, lent));
    return heldSubscription(std::move(handle), std::move(kept), owner);
}

} // namespace dov::kiv::python::detail

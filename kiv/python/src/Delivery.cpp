// The untyped half of a subscription's delivery into Python: the poll a polled callback runs
// in, the callable and subscriber it is delivered to, where what it raises goes, and the
// subscription Python holds.
#include "PollScope.hpp"

#include <kiv/python/detail/Delivery.hpp>

#include <dov/kiv/bindings/Gil.hpp>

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

PollScope* currentPoll() { return PollScope::current(); }

bool stopped(const PollScope& poll) { return poll.stopped(); }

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

std::shared_ptr<const DeliveryTarget> deliveryTarget(std::shared_ptr<dov::kiv::bindings::KeptObject> callable,
                                                     const pybind11::handle& subscriber, bool lent) {
    return std::make_shared<const DeliveryTarget>(std::move(callable), subscriber, lent);
}

pybind11::object callableOf(const DeliveryTarget& target) { return target.callable.kept().get(); }

pybind11::object subscriberOf(const DeliveryTarget& target) {
    if (target.subscriber.is_none()) {
        return pybind11::object();
    }
    return dov::kiv::bindings::referent(target.subscriber);
}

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

std::shared_ptr<dov::kiv::bindings::KeptObject> keptCallable(const pybind11::object& callable) {
    if (callable.is_none() || PyCallable_Check(callable.ptr()) == 0) {
        throw pybind11::type_error("a subscription needs a callable");
    }
    return std::make_shared<dov::kiv::bindings::KeptObject>(callable, CallableOwners::count);
}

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

void subscribedOnNone(const char* name) {
    throw pybind11::type_error(std::string(name) + " needs a subscriber and a filter, not None");
}

} // namespace dov::kiv::python::detail

#pragma once

#include <kiv/ps/detail/ExactCopy.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Holders.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace dov::kiv::python {

// Python subscriptions: a Python callable turned into the callback the middleware's subscriber
// keeps. The middleware calls it on its own threads or inside poll(); every call takes the
// interpreter lock for itself and holds no native lock while it waits for it.

// A Python callable that native copies share; the last copy may go on any thread, and drops
// the reference under the interpreter lock.
class SharedCallable {
public:
    explicit SharedCallable(pybind11::object callable) : m_callable(std::move(callable)) {}
    ~SharedCallable() { dov::kiv::bindings::releaseWithGil(m_callable); }
    SharedCallable(const SharedCallable&) = delete;
    SharedCallable& operator=(const SharedCallable&) = delete;
    const pybind11::object& get() const { return m_callable; }

private:
    pybind11::object m_callable;
};

// The data event as a callback sees it: valid during the call only, after which every
// access raises instead of reaching an event the middleware has moved on from. The sample
// that getData returns stays valid: it is a copy, made when first asked for, since a binding
// may hand a callback a view of a buffer it reuses once the call has returned (the DDS
// binding does: the sample a dispatch took, or a loan that poll gives back).
template <typename T>
class LentEvent : public dov::kiv::ps::DataEvent<T> {
public:
    explicit LentEvent(const dov::kiv::ps::DataEvent<T>& event) : m_event(&event) {}
    bool hasValidData() const override { return event().hasValidData(); }
    const std::shared_ptr<T>& getData() const override {
        const auto& lent = event().getData();
        if (!m_data && lent) {
            m_data = std::shared_ptr<T>(lent->clone());
        }
        return m_data;
    }
    dov::kiv::ps::InstanceState getInstanceState() const override { return event().getInstanceState(); }
    dov::kiv::ps::InstanceEvent getInstanceEvent() const override { return event().getInstanceEvent(); }
    double getSourceTimestamp() const override { return event().getSourceTimestamp(); }
    void end() { m_event = nullptr; }

private:
    const dov::kiv::ps::DataEvent<T>& event() const {
        if (m_event == nullptr) {
            throw dov::kiv::IllegalStateException("The data event was valid only during its callback");
        }
        return *m_event;
    }
    const dov::kiv::ps::DataEvent<T>* m_event;
    mutable std::shared_ptr<T> m_data;
};

// How a binding's subscriber waits, where the bindings differ, so far as a read or poll made
// in slices (see TopicFamily) must follow it to keep the meaning of one call.
struct SubscriberWaits {
    // poll returns once maxCount callbacks ran (the queued subscribers of zpb); otherwise it
    // takes samples until its time-out and maxCount bounds each take (DDS).
    bool pollEndsAtCount = true;
    // readDataEvents with a count and a time-out of 0 waits for the count without a bound
    // (DDS); otherwise it takes what is queued and returns.
    bool zeroTimeoutWaitsForCount = false;

    // Those of the subscribers of a binding, named as the runtime names it ("zpb", "dds").
    static SubscriberWaits of(const std::string& binding) {
        if (binding == "dds") {
            return SubscriberWaits{false, true};
        }
        return SubscriberWaits{};
    }
};

// A subscriber that Python holds in place of the binding's own: forwards every operation to
// it and knows how it waits.
template <typename T>
class ForwardingSubscriber : public dov::kiv::ps::Subscriber<T> {
public:
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using Filter = dov::kiv::ps::DataEventFilter<T>;
    using Loan = dov::kiv::ps::LoanedDataEntity<T>;
    using Event = dov::kiv::ps::DataEvent<T>;
    using Milliseconds = std::chrono::milliseconds;

    explicit ForwardingSubscriber(SubscriberWaits waits) : m_waits(waits) {}

    const SubscriberWaits& waits() const { return m_waits; }

    std::shared_ptr<T> createDataEntity() override { return target().createDataEntity(); }
    void close() override { target().close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override { return target().read(maxCount); }
    std::shared_ptr<T> readInstance(const T& instance) override { return target().readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return target().readInstance(instance, value); }
    std::shared_ptr<Loan> loanedRead() override { return target().loanedRead(); }
    std::shared_ptr<Loan> loanedReadInstance(const T& instance) override {
        return target().loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const Filter& filter, std::vector<std::shared_ptr<Event>>& events,
                               std::size_t maxCount, const Milliseconds& timeout) override {
        return target().readDataEvents(filter, events, maxCount, timeout);
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribe(
        const Filter& filter, std::function<void(Subscriber&, const Event&)> callback) override {
        return target().subscribe(filter, std::move(callback));
    }
    std::size_t poll(std::size_t maxCount, const Milliseconds& timeout) override {
        return target().poll(maxCount, timeout);
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(
        const Filter& filter, std::function<void(Subscriber&, const Event&)> callback) override {
        return target().subscribeAsync(filter, std::move(callback));
    }
    std::unique_ptr<dov::kiv::ps::Subscription> subscribeAsync(
        const Filter& filter, std::function<void(Subscriber&)> callback) override {
        return target().subscribeAsync(filter, std::move(callback));
    }

protected:
    virtual Subscriber& target() const = 0;

private:
    SubscriberWaits m_waits;
};

// How a subscriber that Python holds waits: the binding's own subscribers, which Python never
// holds, as the queued subscribers do.
template <typename T>
SubscriberWaits waitsOf(const dov::kiv::ps::Subscriber<T>& subscriber) {
    const auto* forwarding = dynamic_cast<const ForwardingSubscriber<T>*>(&subscriber);
    return forwarding != nullptr ? forwarding->waits() : SubscriberWaits{};
}

// A subscriber of the program's: the one the binding made, owned.
template <typename T>
class HeldSubscriber : public ForwardingSubscriber<T> {
public:
    HeldSubscriber(std::unique_ptr<dov::kiv::ps::Subscriber<T>> subscriber, SubscriberWaits waits)
        : ForwardingSubscriber<T>(waits), m_subscriber(std::move(subscriber)) {}

protected:
    dov::kiv::ps::Subscriber<T>& target() const override { return *m_subscriber; }

private:
    std::unique_ptr<dov::kiv::ps::Subscriber<T>> m_subscriber;
};

// The subscriber as a callback sees it when Python holds no object of it (the program has
// let go of the subscriber, which is going): valid during the call only.
template <typename T>
class LentSubscriber : public ForwardingSubscriber<T> {
public:
    LentSubscriber(dov::kiv::ps::Subscriber<T>& subscriber, SubscriberWaits waits)
        : ForwardingSubscriber<T>(waits), m_subscriber(&subscriber) {}
    void end() { m_subscriber = nullptr; }

protected:
    dov::kiv::ps::Subscriber<T>& target() const override {
        if (m_subscriber == nullptr) {
            throw dov::kiv::IllegalStateException("The subscriber was valid only during its callback");
        }
        return *m_subscriber;
    }

private:
    dov::kiv::ps::Subscriber<T>* m_subscriber;
};

// The filter a native call keeps using once the interpreter lock is given up: a copy, with
// a copy of its instance, so that Python threads may change or drop the caller's filter and
// its instance meanwhile.
template <typename T>
dov::kiv::ps::DataEventFilter<T> copiedFilter(const dov::kiv::ps::DataEventFilter<T>& filter) {
    dov::kiv::ps::DataEventFilter<T> copy(filter);
    if (copy.instance) {
        copy.instance = dov::kiv::ps::detail::exactCopy(*copy.instance);
    }
    return copy;
}

// The poll that runs on this thread, as its polled callbacks see it. A callback that raises
// KeyboardInterrupt or SystemExit leaves the error here, and the poll ends with it at its next
// slice: those belong to the program, not to sys.unraisablehook. Samples the binding hands the
// poll until then reach no callback. Polls nest (a callback may poll): the innermost counts.
class PollScope {
public:
    PollScope() : m_outer(current()) { current() = this; }
    ~PollScope() { current() = m_outer; }
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;

    static PollScope*& current() {
        thread_local PollScope* scope = nullptr;
        return scope;
    }

    bool stopped() const { return m_stop.has_value(); }

    void stop(pybind11::error_already_set&& error) {
        if (!m_stop) {
            m_stop.emplace(std::move(error));
        }
    }

    // Raises what stopped the poll, if anything did.
    void rethrowIfStopped() {
        if (m_stop) {
            pybind11::error_already_set error = std::move(*m_stop);
            m_stop.reset();
            throw error;
        }
    }

    static bool endsPoll(const pybind11::error_already_set& error) {
        return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
    }

private:
    PollScope* m_outer;
    std::optional<pybind11::error_already_set> m_stop;
};

// One delivery into Python. Returns without calling when the interpreter is exiting. An
// exception of the callable goes to sys.unraisablehook: it must not reach the middleware's
// thread, and the subscription goes on; but a polled callback's KeyboardInterrupt or
// SystemExit ends its poll (PollScope). The interpreter lock is taken as CallbackGil takes
// it: once for all the events of a delivery run.
template <typename T>
class Delivery {
public:
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using Event = dov::kiv::ps::DataEvent<T>;

    // `own` is the subscriber of the program's Python object, which the binding may reach
    // deliveries through another object of its own. `polled`: the callback runs inside poll,
    // on the polling thread.
    Delivery(Subscriber& own, pybind11::object callable, bool polled)
        : m_own(&own), m_waits(waitsOf(own)), m_polled(polled),
          m_callable(std::make_shared<SharedCallable>(std::move(callable))) {}

    void operator()(Subscriber& subscriber, const Event& event) const {
        namespace py = pybind11;
        PollScope* poll = m_polled ? PollScope::current() : nullptr;
        if (poll != nullptr && poll->stopped()) {
            return;
        }
        dov::kiv::bindings::CallbackGil gil;
        if (!gil) {
            return;
        }
        std::shared_ptr<LentSubscriber<T>> lentSubscriber;
        auto lent = std::make_shared<LentEvent<T>>(event);
        guarded(poll, [&] {
            py::object who = subscriberObject(subscriber, lentSubscriber);
            py::object what = py::cast(std::shared_ptr<Event>(lent));
            dov::kiv::bindings::callIntoPython(m_callable->get(), py::make_tuple(who, what));
        });
        lent->end();
        if (lentSubscriber) {
            lentSubscriber->end();
        }
    }

    void operator()(Subscriber& subscriber) const {
        dov::kiv::bindings::CallbackGil gil;
        if (!gil) {
            return;
        }
        std::shared_ptr<LentSubscriber<T>> lentSubscriber;
        guarded(nullptr, [&] {
            dov::kiv::bindings::callIntoPython(m_callable->get(),
                                               pybind11::make_tuple(subscriberObject(subscriber, lentSubscriber)));
        });
        if (lentSubscriber) {
            lentSubscriber->end();
        }
    }

private:
    template <typename Call>
    void guarded(PollScope* poll, Call&& call) const {
        namespace py = pybind11;
        try {
            call();
        } catch (py::error_already_set& error) {
            if (poll != nullptr && PollScope::endsPoll(error)) {
                poll->stop(std::move(error));
                return;
            }
            error.discard_as_unraisable(py::str(m_callable->get()));
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_RuntimeError, error.what());
            PyErr_WriteUnraisable(m_callable->get().ptr());
        }
    }

    // The program's own object of the subscriber while it has one; otherwise (the program
    // has let go of it, and it is going) one lent for the call, left in `lent` to be ended.
    // Only a live Python object is looked up, never the subscriber itself, which may be on
    // its way out.
    pybind11::object subscriberObject(Subscriber& subscriber, std::shared_ptr<LentSubscriber<T>>& lent) const {
        namespace py = pybind11;
        const auto* type = py::detail::get_type_info(typeid(Subscriber));
        if (type != nullptr) {
            if (py::handle existing = py::detail::get_object_handle(m_own, type)) {
                return py::reinterpret_borrow<py::object>(existing);
            }
        }
        lent = std::make_shared<LentSubscriber<T>>(subscriber, m_waits);
        return py::cast(std::shared_ptr<Subscriber>(lent));
    }

    Subscriber* m_own;
    SubscriberWaits m_waits;
    bool m_polled;
    std::shared_ptr<SharedCallable> m_callable;
};

// A callable argument: None and objects that cannot be called are refused before anything
// is subscribed.
inline pybind11::object requireCallable(const pybind11::object& callable) {
    if (callable.is_none() || PyCallable_Check(callable.ptr()) == 0) {
        throw pybind11::type_error("a subscription needs a callable");
    }
    return callable;
}

// A subscribe static of a data class, named `name`, that subscribes through the subscriber's
// `subscribe` operation with a callback of type Callback (`polled`: one that poll runs).
// Subscribing waits for the binding's threads, which may be delivering to Python: the
// interpreter lock is given up meanwhile, the subscription keeping a copy of the filter.
template <typename T, typename Callback, typename DataClass>
void bindSubscription(DataClass& data, const char* name,
                      std::unique_ptr<dov::kiv::ps::Subscription> (dov::kiv::ps::Subscriber<T>::*subscribe)(
                          const dov::kiv::ps::DataEventFilter<T>&, Callback),
                      bool polled, const char* doc) {
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using Handle = dov::kiv::bindings::GilReleasingPtr<dov::kiv::ps::Subscription>;
    data.def_static(
        name,
        [name, subscribe, polled](Subscriber* subscriber, const dov::kiv::ps::DataEventFilter<T>* filter,
                                  pybind11::function callable) {
            if (subscriber == nullptr || filter == nullptr) {
                throw pybind11::type_error(std::string(name) + " needs a subscriber and a filter, not None");
            }
            Callback callback = Delivery<T>(*subscriber, requireCallable(callable), polled);
            const auto wanted = copiedFilter(*filter);
            dov::kiv::bindings::ReleasedGil released;
            return Handle((subscriber->*subscribe)(wanted, std::move(callback)).release());
        },
        doc);
}

// The three subscribe statics of a data class.
template <typename T, typename DataClass>
void bindSubscriptions(DataClass& data) {
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using EventCallback = std::function<void(Subscriber&, const dov::kiv::ps::DataEvent<T>&)>;
    using NotifierCallback = std::function<void(Subscriber&)>;

    bindSubscription<T, EventCallback>(data, "staticSubscribe", &Subscriber::subscribe, true,
                                       "Subscribe to events to be polled");
    bindSubscription<T, EventCallback>(data, "staticSubscribeAsync", &Subscriber::subscribeAsync, false,
                                       "Subscribe to events asynchronously");
    bindSubscription<T, NotifierCallback>(data, "staticSubscribeAsyncNotifier", &Subscriber::subscribeAsync, false,
                                          "Subscribe to new data events asynchronously");
}

} // namespace dov::kiv::python

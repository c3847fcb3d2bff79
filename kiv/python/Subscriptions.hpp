#pragma once

#include <kiv/ps/detail/ExactCopy.hpp>
#include <kiv/python/detail/Delivery.hpp>
#include <kiv/python/detail/SlicedReads.hpp>

#include <dov/kiv/bindings/Gil.hpp>
#include <dov/kiv/bindings/Holders.hpp>
#include <dov/kiv/bindings/KeptObjects.hpp>
#include <dov/kiv/bindings/WithPythonObject.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/ps/DataEvent.hpp>
#include <dov/kiv/ps/DataEventFilter.hpp>
#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/Subscription.hpp>

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dov::kiv::python {

using detail::SubscriberWaits;

// Python subscriptions: a Python callable turned into the callback the middleware's subscriber
// keeps. The middleware calls it on its own threads or inside poll(); every call takes the
// interpreter lock for itself and holds no native lock while it waits for it.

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

// A subscriber that Python holds in place of the binding's own: forwards every operation to
// it and knows how it waits. The callables of the subscriptions made on it are reached through
// it, and it holds its part of them (KeptObjects) until it goes.
template <typename T>
class ForwardingSubscriber : public dov::kiv::ps::Subscriber<T>, public dov::kiv::bindings::KeepsPythonObjects {
public:
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using Filter = dov::kiv::ps::DataEventFilter<T>;
    using Loan = dov::kiv::ps::LoanedDataEntity<T>;
    using Event = dov::kiv::ps::DataEvent<T>;
    using Milliseconds = std::chrono::milliseconds;

    explicit ForwardingSubscriber(SubscriberWaits waits) : m_waits(waits) {}

    const SubscriberWaits& waits() const { return m_waits; }

    dov::kiv::bindings::KeptObjects& keptObjects() override { return m_kept; }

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
    dov::kiv::bindings::KeptObjects m_kept;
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
// let go of the subscriber, which is going): valid during the call only. Ended with the
// interpreter lock held; a subscription made on it is reached through it no more.
template <typename T>
class LentSubscriber : public ForwardingSubscriber<T> {
public:
    LentSubscriber(dov::kiv::ps::Subscriber<T>& subscriber, SubscriberWaits waits)
        : ForwardingSubscriber<T>(waits), m_subscriber(&subscriber) {}
    void end() {
        m_subscriber = nullptr;
        this->keptObjects().clear();
    }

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

// What one delivery lends the callable (detail::Lending): the subscriber, when the program
// holds no object of it (it has let go of the subscriber, which is going), and the event.
template <typename T>
class Lent {
public:
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using Event = dov::kiv::ps::DataEvent<T>;

    // `event`: nullptr for a notification.
    Lent(Subscriber& subscriber, SubscriberWaits waits, const Event* event)
        : m_target(subscriber), m_waits(waits), m_source(event) {}

    detail::Lending lending() {
        return {this, &Lent::subscriber, m_source != nullptr ? &Lent::event : nullptr, &Lent::end};
    }

private:
    static pybind11::object subscriber(void* lent) {
        auto& self = *static_cast<Lent*>(lent);
        self.m_subscriber = std::make_shared<LentSubscriber<T>>(self.m_target, self.m_waits);
        return pybind11::cast(std::shared_ptr<Subscriber>(self.m_subscriber));
    }

    static pybind11::object event(void* lent) {
        auto& self = *static_cast<Lent*>(lent);
        self.m_event = std::make_shared<LentEvent<T>>(*self.m_source);
        return pybind11::cast(std::shared_ptr<Event>(self.m_event));
    }

    static void end(void* lent) {
        auto& self = *static_cast<Lent*>(lent);
        if (self.m_event) {
            self.m_event->end();
            self.m_event.reset();
        }
        if (self.m_subscriber) {
            self.m_subscriber->end();
            self.m_subscriber.reset();
        }
    }

    Subscriber& m_target;
    SubscriberWaits m_waits;
    const Event* m_source;
    std::shared_ptr<LentEvent<T>> m_event;
    std::shared_ptr<LentSubscriber<T>> m_subscriber;
};

// The callback the binding keeps for a subscription: each call one delivery into Python
// (detail::deliver). `waits` are those of the subscriber subscribed on; `polled`: the callback
// runs inside poll, on the polling thread.
template <typename T>
class Delivery {
public:
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    using Event = dov::kiv::ps::DataEvent<T>;

    Delivery(std::shared_ptr<const detail::DeliveryTarget> target, SubscriberWaits waits, bool polled)
        : m_target(std::move(target)), m_waits(waits), m_polled(polled) {}

    void operator()(Subscriber& subscriber, const Event& event) const {
        Lent<T> lent(subscriber, m_waits, &event);
        detail::deliver(*m_target, m_polled, lent.lending());
    }

    void operator()(Subscriber& subscriber) const {
        Lent<T> lent(subscriber, m_waits, nullptr);
        detail::deliver(*m_target, false, lent.lending());
    }

private:
    std::shared_ptr<const detail::DeliveryTarget> m_target;
    SubscriberWaits m_waits;
    bool m_polled;
};

// A subscribe static of a data class, named `name`, that subscribes through the subscriber's
// `subscribe` operation with a callback of type Callback (`polled`: one that poll runs).
// Subscribing waits for the binding's threads, which may be delivering to Python: the
// interpreter lock is given up meanwhile, the subscription keeping a copy of the filter. The
// callable is held by the subscription and by the subscriber subscribed on, unless that is
// one lent to a callback, which is ended when the callback returns (detail::subscribed).
template <typename T, typename Callback, typename DataClass>
void bindSubscription(DataClass& data, const char* name,
                      std::unique_ptr<dov::kiv::ps::Subscription> (dov::kiv::ps::Subscriber<T>::*subscribe)(
                          const dov::kiv::ps::DataEventFilter<T>&, Callback),
                      bool polled, const char* doc) {
    namespace py = pybind11;
    using Subscriber = dov::kiv::ps::Subscriber<T>;
    data.def_static(
        name,
        [name, subscribe, polled](dov::kiv::bindings::WithPythonObject<Subscriber> subscriber,
                                  const dov::kiv::ps::DataEventFilter<T>* filter, py::function callable) {
            Subscriber* on = subscriber.value;
            auto* owner = dynamic_cast<ForwardingSubscriber<T>*>(on);
            const bool lent = dynamic_cast<LentSubscriber<T>*>(on) != nullptr;
            return detail::subscribed(
                name, on != nullptr && filter != nullptr, callable, subscriber.object, lent, owner,
                [&](std::shared_ptr<const detail::DeliveryTarget> target) {
                    Callback callback = Delivery<T>(std::move(target), waitsOf(*on), polled);
                    const auto wanted = copiedFilter(*filter);
                    dov::kiv::bindings::ReleasedGil released;
                    return (on->*subscribe)(wanted, std::move(callback));
                });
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

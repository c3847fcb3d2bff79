/*
 * Lets an object present a subscriber or publisher interface while another object, held by shared
 * pointer, does the work. ForwardingTo keeps that pointer, and the partial specialisations of
 * Forwarding, chosen by the interface type, override the virtual methods with single calls through
 * it. No lock or state of their own is added, so thread safety, blocking and behaviour after close
 * are the target's. The constructors are protected: a derived class supplies the target, as
 * QueuedSubscriber does with its engine. The pointer must be non-null whenever a method is called,
 * since each dereferences it untested.
 */
#pragma once

#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Publisher.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace dov::kiv::ps::detail {

// An Interface whose every operation, close included, is passed on unchanged to `impl`, an
// implementation of the same interface held under shared ownership (Target: its own type, for
// what derived classes add). Defined for Subscriber and MrvSubscriber, and for Publisher but
// for createInstancePublisher, which is the derived class's.
template <typename Interface, typename Target>
class Forwarding;

// The implementation a Forwarding passes every operation on to.
template <typename Interface, typename Target>
class ForwardingTo : public Interface {
protected:
    explicit ForwardingTo(std::shared_ptr<Target> target) : impl(std::move(target)) {}
    // Gives up only this object's share and does not call close(); the target lives on while
    // anyone else holds it.
    ~ForwardingTo() override = default;

    // Set once; a derived class's destructor may let go of it early.
    std::shared_ptr<Target> impl;
};

// The base depends on template parameters, so impl is found only when written as this->impl; a
// bare impl would not compile.
template <typename T, typename Target>
class Forwarding<Subscriber<T>, Target> : public ForwardingTo<Subscriber<T>, Target> {
public:
    std::shared_ptr<T> createDataEntity() override { return this->impl->createDataEntity(); }
    void close() override { this->impl->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override { return this->impl->read(maxCount); }
    std::shared_ptr<T> readInstance(const T& instance) override { return this->impl->readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return this->impl->readInstance(instance, value); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return this->impl->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return this->impl->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return this->impl->readDataEvents(filter, events, maxCount, timeout);
    }
    // The target is not handed this object here, so the Subscriber the callback receives is
    // whichever one the target passes.
    std::unique_ptr<Subscription> subscribe(
        const DataEventFilter<T>& filter, std::function<void(Subscriber<T>&, const DataEvent<T>&)> callback) override {
        return this->impl->subscribe(filter, callback);
    }
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        return this->impl->poll(maxCount, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(
        const DataEventFilter<T>& filter, std::function<void(Subscriber<T>&, const DataEvent<T>&)> callback) override {
        return this->impl->subscribeAsync(filter, callback);
    }
    // Differs from the overload above only in the callback type. The parameter already has its
    // exact std::function type, so the call inside selects the target's matching overload.
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 std::function<void(Subscriber<T>&)> callback) override {
        return this->impl->subscribeAsync(filter, callback);
    }

protected:
    using ForwardingTo<Subscriber<T>, Target>::ForwardingTo;
};

template <typename T, typename Target>
class Forwarding<MrvSubscriber<T>, Target> : public ForwardingTo<MrvSubscriber<T>, Target> {
public:
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return this->impl->readMostRecent(timeout);
    }
    void close() override { this->impl->close(); }

protected:
    using ForwardingTo<MrvSubscriber<T>, Target>::ForwardingTo;
};

template <typename T, typename Target>
class Forwarding<Publisher<T>, Target> : public ForwardingTo<Publisher<T>, Target> {
public:
    std::shared_ptr<T> createDataEntity() override { return this->impl->createDataEntity(); }
    // Constness stops at the pointer: a const shared_ptr still yields a non-const Target, so this
    // compiles whether or not the target's getKiv is const.
    std::shared_ptr<Kiv> getKiv() const override { return this->impl->getKiv(); }
    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        this->impl->publish(data, timeout);
    }
    // Passes the caller's timestamp on as given; the overload above sends none, leaving the stamp
    // to the target.
    void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        this->impl->publish(timestamp, data, timeout);
    }
    void close() override { this->impl->close(); }

protected:
    using ForwardingTo<Publisher<T>, Target>::ForwardingTo;
};

} // namespace dov::kiv::ps::detail

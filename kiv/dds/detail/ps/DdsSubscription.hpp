/*
 * Ties the end of a subscription to the life of a handle object. The base class stores the
 * identifier and kind under which the subscription is removed from the registry, and three thin
 * subclasses each fix the kind. Closing or destroying the handle runs the same removal, and a flag
 * makes whichever comes second do nothing.
 */
#pragma once

#include <kiv/dds/detail/ps/SubscriptionRegistry.hpp>

#include <dov/kiv/ps/Subscription.hpp>

#include <memory>
#include <string>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// The application's handle of one subscription. It keeps the subscriber alive, so that
// dropping the subscriber object does not end a subscription that is still held, and reaches
// the subscriber's registry only while the subscriber has not been closed.
template <typename T, typename Owner>
class DdsSubscription : public dov::kiv::ps::Subscription {
public:
    DdsSubscription(std::string uuid, std::shared_ptr<Owner> subscriber,
                    std::weak_ptr<SubscriptionRegistry<T>> registry, SubscriptionKind kind)
        : uuid(std::move(uuid)), subscriber(std::move(subscriber)), registry(std::move(registry)), kind(kind) {}

    // The members are released only after this body, so the subscriber is still held while the
    // removal runs.
    ~DdsSubscription() override {
        if (!closed) {
            unsubscribe();
        }
    }

    // A copy would remove the same uuid when destroyed, ending a subscription the other handle
    // still holds.
    DdsSubscription(const DdsSubscription&) = delete;
    DdsSubscription& operator=(const DdsSubscription&) = delete;

    void close() override {
        if (!closed) {
            unsubscribe();
        }
    }

private:
    void unsubscribe() {
        // The locked share keeps the registry alive until `remove` returns; when it has expired,
        // the handle is only marked closed.
        if (const auto live = registry.lock()) {
            live->remove(kind, uuid);
        }
        // Set last: should `remove` throw from `close`, the handle still counts as open and a
        // later call tries again.
        closed = true;
    }

    const std::string uuid;
    // Const, so `close` does not release it: a closed handle keeps the subscriber until it is
    // destroyed.
    const std::shared_ptr<Owner> subscriber;
    const std::weak_ptr<SubscriptionRegistry<T>> registry;
    // Held as data because the base destructor needs it once the subclass part is gone.
    const SubscriptionKind kind;
    bool closed = false;
};

template <typename T, typename Owner>
class SyncDdsSubscription final : public DdsSubscription<T, Owner> {
public:
    SyncDdsSubscription(std::string uuid, std::shared_ptr<Owner> subscriber,
                        std::weak_ptr<SubscriptionRegistry<T>> registry)
        : DdsSubscription<T, Owner>(std::move(uuid), std::move(subscriber), std::move(registry),
                                    SubscriptionKind::Sync) {}
};

template <typename T, typename Owner>
class AsyncDdsSubscription final : public DdsSubscription<T, Owner> {
public:
    AsyncDdsSubscription(std::string uuid, std::shared_ptr<Owner> subscriber,
                         std::weak_ptr<SubscriptionRegistry<T>> registry)
        : DdsSubscription<T, Owner>(std::move(uuid), std::move(subscriber), std::move(registry),
                                    SubscriptionKind::Async) {}
};

// Hands `remove` the kind Notifier, distinct from Async.
template <typename T, typename Owner>
class AsyncDdsSubscriptionNotifier final : public DdsSubscription<T, Owner> {
public:
    AsyncDdsSubscriptionNotifier(std::string uuid, std::shared_ptr<Owner> subscriber,
                                 std::weak_ptr<SubscriptionRegistry<T>> registry)
        : DdsSubscription<T, Owner>(std::move(uuid), std::move(subscriber), std::move(registry),
                                    SubscriptionKind::Notifier) {}
};

} // namespace dov::kiv::dds::detail::ps

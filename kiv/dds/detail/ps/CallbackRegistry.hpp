#pragma once

#include <kiv/dds/detail/ps/FunctionRef.hpp>

#include <dov/kiv/ps/Subscription.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// Lock order: a lock is taken only while holding those above it, never those below.
//   1. CallbackRegistry::syncMutex      poll's batch, held while its callbacks run (recursive)
//   2. ReaderLife's mutex               a subscriber's registration and close
//   3. CallbackRegistry::registryMutex
//   4. DispatchQueue::mutex             start() and stop(), under a registration's registryMutex
//   5. DispatchPool::mutex              a queue's start; on its own, a notice and a worker
//   6. endpointChanges()                a data reader's or writer's making and deletion (kiv/dds/src/ParentDeletion.hpp)
// No other lock of the binding is held while a callback runs; the held-back samples' and the
// wait gate's locks are taken with none of these held. The states of a subscriber's dispatches
// are tabled in kiv/dds/src/DispatchPool.hpp.

// The kinds of callback subscription: polled, asynchronous, asynchronous notifier.
enum class SubscriptionKind { SYNC, ASYNC, NOTIFIER };

// How many threads run a registration's callback now, and whether it has been removed; guarded
// by the registry's registryMutex. A subscription manager's registrations add their filter and
// callback to it.
struct CallbackUse {
    int running = 0;
    bool removed = false;
};

// The callback registrations of one DDS subscriber, whatever its sample type: the registrations
// of the three kinds by identifier, the count of the callbacks running for each, and the
// subscriber's close. No lock of the binding but poll's syncMutex is held while a callback
// runs: the registrations live in maps guarded by registryMutex alone, a dispatch works on a
// snapshot of them, and each callback starts only if its registration is still there and the
// subscriber not closed, tested under that mutex at the start (Run). A handle's removal (or the
// subscriber's close) therefore returns with no callback of it starting afterwards; made
// outside any callback, it also waits for the ones running on other threads. The typed
// subscription manager derives from it and guards what it adds with registryMutex too.
class CallbackRegistry {
public:
    using Entries = std::vector<std::shared_ptr<CallbackUse>>;

    CallbackRegistry(const CallbackRegistry&) = delete;
    CallbackRegistry& operator=(const CallbackRegistry&) = delete;

    // Removes a registration: none of its callbacks starts once this returns. Made outside any
    // callback, it also waits for its callbacks that run on other threads.
    void remove(SubscriptionKind kind, const std::string& id);

    // Waits for the callbacks of a registration that run on other threads, unless called from
    // a callback: what a close outside callbacks does when the registration was removed (or
    // the subscriber closed) before, by a callback that may still be running.
    void awaitCallbacks(const CallbackUse& use);

    // Runs `call` as the callback of a registration of a snapshot, unless the registration has
    // been removed, the subscriber closed or the process's end begun meanwhile; whether it
    // ran. What `call` throws passes through.
    bool runCallback(CallbackUse& registration, FunctionRef<void()> call);

    // One batch of poll: runs `serve` with the synchronous registrations as they stand (the
    // manager's eventRegistration gives them), holding syncMutex, so that the batches of
    // several polling threads come one after the other.
    void serveSync(FunctionRef<void(const Entries&)> serve);

protected:
    CallbackRegistry() = default;
    ~CallbackRegistry() = default;

    // The subscriber's close: no callback starts once it returns.
    void endCallbacks() noexcept;

    // The registrations of one kind as they stand, for a dispatch to work on.
    Entries snapshot(SubscriptionKind kind) const;

    // Brings a dispatch's snapshot of one kind up to date when registrations came or went since
    // it was made (`known` is the generation it was made at), so that a sample taken after a
    // registration reaches it; false once the subscriber is closed.
    bool refresh(Entries& targets, uint64_t& known, SubscriptionKind kind) const;

    // The caller holds registryMutex for these.
    // Enters a registration of `kind` under a new identifier, which it answers.
    std::string enter(SubscriptionKind kind, std::shared_ptr<CallbackUse> made);
    // Whether `matches` holds for a registration of any kind.
    bool anyRegistered(const std::function<bool(SubscriptionKind, const CallbackUse&)>& matches) const;
    bool registered(SubscriptionKind kind) const { return !registry(kind).empty(); }
    bool ended() const { return closed; }

    // Guards the three maps, the running counts, the end and what the manager guards with them,
    // never held while a callback runs, so that registrations of every kind check one
    // consistent set of filters.
    mutable std::mutex registryMutex;

private:
    using Registry = std::map<std::string, std::shared_ptr<CallbackUse>>;

    class Run;

    Registry& registry(SubscriptionKind kind);
    const Registry& registry(SubscriptionKind kind) const;
    static Entries listed(const Registry& registrations);

    std::condition_variable callbackEnded;
    bool closed = false;
    // Counts the registrations and removals, for the snapshots of a dispatch under way.
    uint64_t generation = 0;
    Registry asyncSubscriptions;
    Registry notifierSubscriptions;
    // Held by poll while it serves one batch (serveSync); recursive, for a callback that polls.
    std::recursive_mutex syncMutex;
    Registry syncSubscriptions;
};

// A subscription handle: closing it (or destroying it) removes the registration; see
// CallbackRegistry::remove. Every close made outside a callback waits for the callbacks of the
// registration running on other threads, also when the handle or its subscriber was closed
// before (from a callback that may still be running). It keeps its subscriber; once the
// subscriber is closed, its registry (kept only by what runs) has no registration left to
// remove.
class DdsSubscription : public dov::kiv::ps::Subscription {
public:
    DdsSubscription(std::string id, std::shared_ptr<const void> subscriber, SubscriptionKind kind,
                    std::weak_ptr<CallbackRegistry> registry, std::shared_ptr<const CallbackUse> use);
    ~DdsSubscription() override;

    void close() override;

private:
    std::string id;
    std::shared_ptr<const void> subscriber;
    SubscriptionKind kind;
    std::weak_ptr<CallbackRegistry> registry;
    std::shared_ptr<const CallbackUse> use;
    std::atomic<bool> closed{false};
};

} // namespace dov::kiv::dds::detail::ps

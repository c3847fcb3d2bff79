#pragma once

#include <kiv/dds/detail/ps/FunctionRef.hpp>
#include <kiv/dds/detail/ps/SubscriptionReaderListener.hpp>

#include <dov/kiv/ps/Subscription.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::dds::detail::ps {

// Lock order: a lock is taken only while holding those above it, never those below.
//   1. CallbackRegistry's syncMutex     poll's batch, held while its callbacks run (recursive)
//   2. ReaderLife's mutex               a subscriber's registration and close
//   3. CallbackRegistry's registryMutex
//   4. DispatchQueue::mutex             start() and stop(), under a registration's registryMutex
//   5. DispatchPool::mutex              a queue's start; on its own, a notice and a worker
//   6. endpointChanges()                a data reader's or writer's making and deletion
//                                       (kiv/dds/src/ParentDeletion.hpp)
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
// of the three kinds by identifier, the count of the callbacks running for each, the
// subscriber's close, and the data reader with the listener whose notices run the dispatches,
// attached once the subscription manager is made and detached by the subscriber's close. No
// lock of the binding but poll's syncMutex is held while a callback runs: the registrations
// live in maps guarded by registryMutex alone, a dispatch works on a snapshot of them, and
// each callback starts only if its registration is still there and the subscriber not closed,
// tested under that mutex at the start (runCallback). A handle's removal (or the subscriber's
// close) therefore returns with no callback of it starting afterwards; made outside any
// callback, it also waits for the ones running on other threads. The typed subscription
// manager derives from it and adds the filters, the callbacks and the dispatches of its
// sample type; the registry keeps its state in the core.
class CallbackRegistry : public DispatchTarget, public std::enable_shared_from_this<CallbackRegistry> {
public:
    using Entries = std::vector<std::shared_ptr<CallbackUse>>;

    CallbackRegistry(const CallbackRegistry&) = delete;
    CallbackRegistry& operator=(const CallbackRegistry&) = delete;

    // The subscriber's close: no callback starts once it returns, the reader no longer calls
    // the listener, and its dispatches have ended or, when the close comes from a callback,
    // will end as soon as its dispatch under way has.
    void end() noexcept;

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

    // The data-available notice, on a worker of the dispatch pool: the asynchronous
    // subscriptions first, then the notifiers. Without either, nothing is taken: the samples
    // wait in the reader.
    void onDataAvailable() final;

protected:
    // What a dispatch uses of its subscriber: the subscriber itself is taken for each callback
    // only, which receives it. A callback may close it or let go of the last reference to it,
    // and an application that lets go of it between callbacks sees it torn down on its own
    // thread.
    using Served = std::weak_ptr<void>;

    CallbackRegistry(const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                     const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                     const std::shared_ptr<SubscriptionReaderListener>& listener);
    ~CallbackRegistry() override;

    // Attaches the listener to the reader; the listener may be called from then on.
    void attach();

    // Registers `made`, a subscription of `kind`, unless `overlaps` holds for a registration
    // already there of any kind (its filter may overlap the new one's), and returns its
    // handle, which keeps `subscriber`: the subscriber every callback receives. Before an
    // asynchronous or notifier registration the dispatches start, so that a notice that comes
    // after it is dispatched.
    std::unique_ptr<dov::kiv::ps::Subscription> enrol(
        SubscriptionKind kind, std::shared_ptr<CallbackUse> made, std::shared_ptr<void> subscriber,
        FunctionRef<bool(SubscriptionKind, const CallbackUse&)> overlaps);

    // The dispatches of the typed manager, which onDataAvailable runs with the subscriber.
    virtual void dispatchToListeners(const Served& served) = 0;
    virtual void dispatchToNotifiers(const Served& served) = 0;

    // The registrations of one kind as they stand, for a dispatch to work on.
    Entries snapshot(SubscriptionKind kind) const;

    // Brings a dispatch's snapshot of one kind up to date when registrations came or went since
    // it was made (`known` is the generation it was made at), so that a sample taken after a
    // registration reaches it; false once the subscriber is closed.
    bool refresh(Entries& targets, uint64_t& known, SubscriptionKind kind) const;

    // Logs what a callback of `what` ("Subscription callback", "Notifier callback") threw; called
    // where it was caught, and delivery goes on.
    void callbackFailed(const char* what) const noexcept;

    const std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;

private:
    struct State;
    class Run;

    const std::unique_ptr<State> state;
};

} // namespace dov::kiv::dds::detail::ps

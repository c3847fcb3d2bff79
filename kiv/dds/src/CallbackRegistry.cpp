#include "CallbackScope.hpp"

#include <kiv/dds/detail/ps/CallbackRegistry.hpp>

#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>

#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace dov::kiv::dds::detail::ps {

namespace {

using Registry = std::map<std::string, std::shared_ptr<CallbackUse>>;

CallbackRegistry::Entries listed(const Registry& registrations) {
    CallbackRegistry::Entries targets;
    targets.reserve(registrations.size());
    for (const auto& [id, use] : registrations) {
        targets.push_back(use);
    }
    return targets;
}

// A subscription handle: closing it (or destroying it) removes the registration; see
// CallbackRegistry::remove. Every close made outside a callback waits for the callbacks of the
// registration running on other threads, also when the handle or its subscriber was closed
// before (from a callback that may still be running). It keeps its subscriber; once the
// subscriber is closed, its registry (kept only by what runs) has no registration left to
// remove.
class DdsSubscription : public dov::kiv::ps::Subscription {
public:
    DdsSubscription(std::string id, std::shared_ptr<const void> subscriber, SubscriptionKind kind,
                    std::weak_ptr<CallbackRegistry> registry, std::shared_ptr<const CallbackUse> use)
        : id(std::move(id)), subscriber(std::move(subscriber)), kind(kind), registry(std::move(registry)),
          use(std::move(use)) {}

    ~DdsSubscription() override {
        try {
            close();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber"),
                            "Failed to close a subscription: " << e.what());
        }
        DdsEnd::letGo(subscriber);
    }

    void close() override {
        if (DdsEnd::forkedChild()) {
            return;
        }
        // A callback that runs holds its manager, and with it the registry: none runs once it is
        // gone.
        const auto running = registry.lock();
        if (!closed.exchange(true) && running) {
            running->remove(kind, id);
        }
        if (running) {
            running->awaitCallbacks(*use);
        }
    }

private:
    std::string id;
    std::shared_ptr<const void> subscriber;
    SubscriptionKind kind;
    std::weak_ptr<CallbackRegistry> registry;
    std::shared_ptr<const CallbackUse> use;
    std::atomic<bool> closed{false};
};

} // namespace

struct CallbackRegistry::State {
    State(const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
          const std::shared_ptr<SubscriptionReaderListener>& listener)
        : logger(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber")), participant(participant),
          readerListener(listener) {}

    Registry& registry(SubscriptionKind kind) {
        switch (kind) {
        case SubscriptionKind::SYNC:
            return syncSubscriptions;
        case SubscriptionKind::ASYNC:
            return asyncSubscriptions;
        case SubscriptionKind::NOTIFIER:
            break;
        }
        return notifierSubscriptions;
    }

    log4cplus::Logger logger;
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant;
    std::shared_ptr<SubscriptionReaderListener> readerListener;

    // Guards the three maps, the running counts, the end and the subscriber served, never held
    // while a callback runs, so that registrations of every kind check one consistent set of
    // filters.
    std::mutex registryMutex;
    std::condition_variable callbackEnded;
    bool closed = false;
    // Counts the registrations and removals, for the snapshots of a dispatch under way.
    uint64_t generation = 0;
    Registry asyncSubscriptions;
    Registry notifierSubscriptions;
    // Held by poll while it serves one batch (serveSync); recursive, for a callback that polls.
    std::recursive_mutex syncMutex;
    Registry syncSubscriptions;
    // The subscriber the dispatches serve; set with the first asynchronous or notifier
    // registration, which is the first moment it is known in shared ownership.
    Served owner;
};

// One run of a registration's callback on the calling thread, for as long as it lives.
// started() is false, and the callback must not run, once the registration has been removed,
// the subscriber closed or the process's end begun.
class CallbackRegistry::Run {
public:
    Run(State& registry, CallbackUse& use) : registry(registry), use(use) {
        if (!underWay.started()) {
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(registry.registryMutex);
            if (registry.closed || use.removed) {
                return;
            }
            ++use.running;
        }
        scope.emplace();
    }

    ~Run() {
        if (!scope) {
            return;
        }
        scope.reset();
        const std::lock_guard<std::mutex> lock(registry.registryMutex);
        if (--use.running == 0) {
            registry.callbackEnded.notify_all();
        }
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool started() const noexcept { return scope.has_value(); }

private:
    const util::ProcessEnd::Pass underWay;
    State& registry;
    CallbackUse& use;
    std::optional<CallbackScope> scope;
};

CallbackRegistry::CallbackRegistry(const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                                   const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                                   const std::shared_ptr<SubscriptionReaderListener>& listener)
    : reader(reader), state(std::make_unique<State>(participant, listener)) {}

CallbackRegistry::~CallbackRegistry() = default;

void CallbackRegistry::end() noexcept {
    {
        const std::lock_guard<std::mutex> lock(state->registryMutex);
        state->closed = true;
    }
    // Detached as a deletion: the process's end deletes the participant only after it, and
    // once the end has left Fast DDS alone the reader keeps its listener, which outlives it.
    // Then the dispatches end.
    {
        const DdsEnd::Deleting detaching;
        if (detaching.allowed()) {
            const auto rc = reader->set_listener(nullptr, eprosima::fastdds::dds::StatusMask::none());
            if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                LOG4CPLUS_ERROR(state->logger, "errMsg:Failed to set listener to none code:" << rc);
            }
        }
    }
    state->readerListener->stop();
}

void CallbackRegistry::remove(SubscriptionKind kind, const std::string& id) {
    std::unique_lock<std::mutex> lock(state->registryMutex);
    auto& registrations = state->registry(kind);
    const auto found = registrations.find(id);
    if (found == registrations.end()) {
        return;
    }
    const std::shared_ptr<CallbackUse> removed = std::move(found->second);
    registrations.erase(found);
    ++state->generation;
    removed->removed = true;
    if (!CallbackScope::inside()) {
        util::ProcessEnd::wait(state->callbackEnded, lock, [&removed] { return removed->running == 0; });
    }
}

void CallbackRegistry::awaitCallbacks(const CallbackUse& use) {
    if (CallbackScope::inside()) {
        return;
    }
    std::unique_lock<std::mutex> lock(state->registryMutex);
    util::ProcessEnd::wait(state->callbackEnded, lock, [&use] { return use.running == 0; });
}

bool CallbackRegistry::runCallback(CallbackUse& registration, FunctionRef<void()> call) {
    const Run run(*state, registration);
    if (!run.started()) {
        return false;
    }
    call();
    return true;
}

void CallbackRegistry::serveSync(FunctionRef<void(const Entries&)> serve) {
    const std::lock_guard<std::recursive_mutex> batch(state->syncMutex);
    const Entries targets = snapshot(SubscriptionKind::SYNC);
    serve(targets);
}

void CallbackRegistry::onDataAvailable() {
    // Work in flight for the process's end, which takes nothing once it has begun.
    const util::ProcessEnd::Pass underWay;
    if (!underWay.started()) {
        return;
    }
    Served subscriber;
    bool notifiers = false;
    {
        const std::lock_guard<std::mutex> lock(state->registryMutex);
        notifiers = !state->notifierSubscriptions.empty();
        if (state->closed || !(notifiers || !state->asyncSubscriptions.empty())) {
            return;
        }
        subscriber = state->owner;
    }
    if (subscriber.expired()) {
        return;
    }
    dispatchToListeners(subscriber);
    if (notifiers) {
        dispatchToNotifiers(subscriber);
    }
}

void CallbackRegistry::attach() {
    const auto rc = reader->set_listener(state->readerListener.get());
    if (rc != eprosima::fastdds::dds::RETCODE_OK) {
        const std::string message = "Failed to attach a listener to the DDS reader code:" + std::to_string(rc);
        LOG4CPLUS_ERROR(state->logger, message);
        throw std::runtime_error(message);
    }
}

std::unique_ptr<dov::kiv::ps::Subscription> CallbackRegistry::enrol(
    SubscriptionKind kind, std::shared_ptr<CallbackUse> made, std::shared_ptr<void> subscriber,
    FunctionRef<bool(SubscriptionKind, const CallbackUse&)> overlaps) {
    std::string id;
    {
        const std::lock_guard<std::mutex> lock(state->registryMutex);
        for (const auto registered : {SubscriptionKind::ASYNC, SubscriptionKind::NOTIFIER, SubscriptionKind::SYNC}) {
            for (const auto& [other, use] : state->registry(registered)) {
                if (overlaps(registered, *use)) {
                    LOG4CPLUS_ERROR(state->logger, "Filter intersects with an already registered subscription");
                    throw std::runtime_error("Filter intersects with an already registered subscription");
                }
            }
        }
        if (kind != SubscriptionKind::SYNC) {
            // Before the registration: a notice that comes after it is dispatched.
            state->owner = subscriber;
            state->readerListener->start(shared_from_this());
        }
        id = dov::kiv::util::newUUID();
        ++state->generation;
        state->registry(kind).emplace(id, made);
    }
    return std::make_unique<DdsSubscription>(std::move(id), std::move(subscriber), kind, weak_from_this(),
                                             std::move(made));
}

CallbackRegistry::Entries CallbackRegistry::snapshot(SubscriptionKind kind) const {
    const std::lock_guard<std::mutex> lock(state->registryMutex);
    return listed(state->registry(kind));
}

bool CallbackRegistry::refresh(Entries& targets, uint64_t& known, SubscriptionKind kind) const {
    const std::lock_guard<std::mutex> lock(state->registryMutex);
    if (state->closed) {
        return false;
    }
    if (known != state->generation) {
        targets = listed(state->registry(kind));
        known = state->generation;
    }
    return true;
}

void CallbackRegistry::callbackFailed(const char* what) const noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(state->logger, what << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(state->logger, what << " failed with an unknown exception");
    }
}

} // namespace dov::kiv::dds::detail::ps

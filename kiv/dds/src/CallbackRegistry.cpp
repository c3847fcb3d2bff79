#include "CallbackScope.hpp"

#include <kiv/dds/detail/ps/CallbackRegistry.hpp>

#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>
#include <dov/kiv/util/Uuid.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <exception>
#include <optional>
#include <utility>

namespace dov::kiv::dds::detail::ps {

void CallbackRegistry::remove(SubscriptionKind kind, const std::string& id) {
    std::unique_lock<std::mutex> lock(registryMutex);
    auto& registrations = registry(kind);
    const auto found = registrations.find(id);
    if (found == registrations.end()) {
        return;
    }
    const std::shared_ptr<CallbackUse> removed = std::move(found->second);
    registrations.erase(found);
    ++generation;
    removed->removed = true;
    if (!CallbackScope::inside()) {
        util::ProcessEnd::wait(callbackEnded, lock, [&removed] { return removed->running == 0; });
    }
}

void CallbackRegistry::awaitCallbacks(const CallbackUse& use) {
    if (CallbackScope::inside()) {
        return;
    }
    std::unique_lock<std::mutex> lock(registryMutex);
    util::ProcessEnd::wait(callbackEnded, lock, [&use] { return use.running == 0; });
}

// One run of a registration's callback on the calling thread, for as long as it lives.
// started() is false, and the callback must not run, once the registration has been removed,
// the subscriber closed or the process's end begun.
class CallbackRegistry::Run {
public:
    Run(CallbackRegistry& registry, CallbackUse& use);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool started() const noexcept { return scope.has_value(); }

private:
    const util::ProcessEnd::Pass underWay;
    CallbackRegistry& registry;
    CallbackUse& use;
    std::optional<CallbackScope> scope;
};

CallbackRegistry::Run::Run(CallbackRegistry& registry, CallbackUse& use) : registry(registry), use(use) {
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

CallbackRegistry::Run::~Run() {
    if (!scope) {
        return;
    }
    scope.reset();
    const std::lock_guard<std::mutex> lock(registry.registryMutex);
    if (--use.running == 0) {
        registry.callbackEnded.notify_all();
    }
}

bool CallbackRegistry::runCallback(CallbackUse& registration, FunctionRef<void()> call) {
    const Run run(*this, registration);
    if (!run.started()) {
        return false;
    }
    call();
    return true;
}

void CallbackRegistry::serveSync(FunctionRef<void(const Entries&)> serve) {
    const std::lock_guard<std::recursive_mutex> batch(syncMutex);
    const Entries targets = snapshot(SubscriptionKind::SYNC);
    serve(targets);
}

void CallbackRegistry::endCallbacks() noexcept {
    const std::lock_guard<std::mutex> lock(registryMutex);
    closed = true;
}

CallbackRegistry::Entries CallbackRegistry::snapshot(SubscriptionKind kind) const {
    const std::lock_guard<std::mutex> lock(registryMutex);
    return listed(registry(kind));
}

bool CallbackRegistry::refresh(Entries& targets, uint64_t& known, SubscriptionKind kind) const {
    const std::lock_guard<std::mutex> lock(registryMutex);
    if (closed) {
        return false;
    }
    if (known != generation) {
        targets = listed(registry(kind));
        known = generation;
    }
    return true;
}

std::string CallbackRegistry::enter(SubscriptionKind kind, std::shared_ptr<CallbackUse> made) {
    auto id = dov::kiv::util::newUUID();
    ++generation;
    registry(kind).emplace(id, std::move(made));
    return id;
}

bool CallbackRegistry::anyRegistered(
    const std::function<bool(SubscriptionKind, const CallbackUse&)>& matches) const {
    for (const auto kind : {SubscriptionKind::ASYNC, SubscriptionKind::NOTIFIER, SubscriptionKind::SYNC}) {
        for (const auto& [id, use] : registry(kind)) {
            if (matches(kind, *use)) {
                return true;
            }
        }
    }
    return false;
}

CallbackRegistry::Registry& CallbackRegistry::registry(SubscriptionKind kind) {
    return const_cast<Registry&>(std::as_const(*this).registry(kind));
}

const CallbackRegistry::Registry& CallbackRegistry::registry(SubscriptionKind kind) const {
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

CallbackRegistry::Entries CallbackRegistry::listed(const Registry& registrations) {
    Entries targets;
    targets.reserve(registrations.size());
    for (const auto& [id, use] : registrations) {
        targets.push_back(use);
    }
    return targets;
}

DdsSubscription::DdsSubscription(std::string id, std::shared_ptr<const void> subscriber, SubscriptionKind kind,
                                 std::weak_ptr<CallbackRegistry> registry, std::shared_ptr<const CallbackUse> use)
    : id(std::move(id)), subscriber(std::move(subscriber)), kind(kind), registry(std::move(registry)),
      use(std::move(use)) {}

DdsSubscription::~DdsSubscription() {
    try {
        close();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("qem.kiv.dds.subscriber"),
                        "Failed to close a subscription: " << e.what());
    }
    DdsEnd::letGo(subscriber);
}

void DdsSubscription::close() {
    if (DdsEnd::forkedChild()) {
        return;
    }
    // A callback that runs holds its manager, and with it the registry: none runs once it is gone.
    const auto running = registry.lock();
    if (!closed.exchange(true) && running) {
        running->remove(kind, id);
    }
    if (running) {
        running->awaitCallbacks(*use);
    }
}

} // namespace dov::kiv::dds::detail::ps

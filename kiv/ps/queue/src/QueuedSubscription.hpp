#pragma once

#include <dov/kiv/ps/Subscription.hpp>
#include <dov/kiv/util/ProcessEnd.hpp>

#include <memory>
#include <string>

namespace dov::kiv::ps::queue::detail {

class QueueEngine;

// Handle of a subscription of one engine. It holds the engine strongly, so the engine lives
// as long as any of its handles, also after the subscriber that made it is gone. A handle is
// closed or destroyed from one thread at a time. Closing takes the subscription off the
// engine's list of its kind (`remove`): a synchronous one, whose callback runs inside poll(),
// or an asynchronous one (listener or notifier), whose callback runs on the thread that
// delivers new events. Once close has returned, no callback of the subscription starts, also
// in the run of deliveries from one of whose callbacks it was called; an asynchronous callback
// running on another thread is waited for, unless close was called from inside that callback,
// and a synchronous one is not. Once the process's end has begun, and in a child forked
// since the subscription was made, closing leaves the engine as it is (util::ProcessEnd): the
// callback it would wait for may run on a thread that stayed in the parent.
class QueuedSubscription : public Subscription {
public:
    QueuedSubscription(std::string id, std::shared_ptr<QueueEngine> engine,
                       void (QueueEngine::*remove)(const std::string&));
    ~QueuedSubscription() override;

    void close() override;

private:
    const util::ForkStamp made;
    std::string id;
    std::shared_ptr<QueueEngine> engine;
    void (QueueEngine::*remove)(const std::string&);
    bool closed = false;
};

} // namespace dov::kiv::ps::queue::detail

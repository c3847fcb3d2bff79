/*
 * Closes a subscription at most once, on request or on destruction, by calling the engine's
 * removal method chosen at construction with the subscription's id.
 */
#include "QueuedSubscription.hpp"

#include <kiv/ps/queue/detail/QueueEngine.hpp>

#include <utility>

namespace dov::kiv::ps::queue::detail {

QueuedSubscription::QueuedSubscription(std::string id, std::shared_ptr<QueueEngine> engine,
                                       void (QueueEngine::*remove)(const std::string&))
    : id(std::move(id)), engine(std::move(engine)), remove(remove) {}

QueuedSubscription::~QueuedSubscription() { QueuedSubscription::close(); }

void QueuedSubscription::close() {
    if (closed) {
        return;
    }
    // Set before the removal, so a close repeated while that runs returns at once.
    closed = true;
    const util::ProcessEnd::Pass work;
    if (!work.started() || made.inherited()) {
        util::ProcessEnd::keepForGood(engine);
        return;
    }
    (engine.get()->*remove)(id);
}

} // namespace dov::kiv::ps::queue::detail

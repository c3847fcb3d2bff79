#pragma once

#include <kiv/ps/detail/Forwarding.hpp>
#include <kiv/ps/queue/detail/QueuedSubscriberImpl.hpp>

#include <dov/kiv/ps/Subscriber.hpp>
#include <dov/kiv/ps/qos/QoS.hpp>

#include <memory>
#include <vector>

namespace dov::kiv::ps::queue {

// Base of a transport's subscriber: the whole queued-subscriber engine under the Subscriber
// interface. Every operation is the engine's; derived classes hand received samples to the
// engine's newData() through `impl`. The engine may outlive this object while subscriptions
// made through it are held.
template <typename T, typename TImpl>
class QueuedSubscriber : public ps::detail::Forwarding<Subscriber<T>, detail::QueuedSubscriberImpl<T, TImpl>> {
public:
    explicit QueuedSubscriber(const std::vector<std::shared_ptr<qos::QoS>>& qos)
        : ps::detail::Forwarding<Subscriber<T>, detail::QueuedSubscriberImpl<T, TImpl>>(
              std::make_shared<detail::QueuedSubscriberImpl<T, TImpl>>(qos)) {}

    ~QueuedSubscriber() override = default;
};

} // namespace dov::kiv::ps::queue

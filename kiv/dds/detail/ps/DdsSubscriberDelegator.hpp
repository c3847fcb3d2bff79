#pragma once

#include <kiv/dds/detail/ps/DdsSubscriber.hpp>
#include <kiv/ps/detail/Forwarding.hpp>

#include <dov/kiv/ps/Subscriber.hpp>

#include <memory>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// The Subscriber<T> an application holds: the one lasting share of the DDS subscriber besides
// the subscription handles and loaned entities, to which every operation is passed unchanged.
// Releasing it leaves the subscriber open while a handle or loaned entity still holds it.
template <typename T, typename ST>
class DdsSubscriberDelegator
    : public dov::kiv::ps::detail::Forwarding<dov::kiv::ps::Subscriber<T>, DdsSubscriber<T, ST>> {
public:
    explicit DdsSubscriberDelegator(std::shared_ptr<DdsSubscriber<T, ST>> subscriber)
        : dov::kiv::ps::detail::Forwarding<dov::kiv::ps::Subscriber<T>, DdsSubscriber<T, ST>>(std::move(subscriber)) {}
};

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <kiv/dds/detail/ps/DdsSubscriber.hpp>
#include <kiv/dds/detail/ps/MrvDdsSubscriber.hpp>
#include <kiv/ps/detail/Forwarding.hpp>

#include <dov/kiv/dds/detail/DdsEnd.hpp>
#include <dov/kiv/ps/MrvSubscriber.hpp>
#include <dov/kiv/ps/Subscriber.hpp>

#include <memory>
#include <utility>

namespace dov::kiv::dds::detail::ps {

// The subscriber an application holds (Interface, over the DDS subscriber Real): the one lasting
// share of the subscriber besides its subscription handles and loaned entities, to which every
// operation is passed unchanged. Releasing it leaves the subscriber open while a handle or
// loaned entity still holds it; in a forked child, the parent's subscriber is kept as it is
// (DdsEnd::letGo).
template <typename Interface, typename Real>
class DdsSubscriberDelegatorOf : public dov::kiv::ps::detail::Forwarding<Interface, Real> {
public:
    explicit DdsSubscriberDelegatorOf(std::shared_ptr<Real> subscriber)
        : dov::kiv::ps::detail::Forwarding<Interface, Real>(std::move(subscriber)) {}

    ~DdsSubscriberDelegatorOf() override { DdsEnd::letGo(this->impl); }

    DdsSubscriberDelegatorOf(const DdsSubscriberDelegatorOf&) = delete;
    DdsSubscriberDelegatorOf& operator=(const DdsSubscriberDelegatorOf&) = delete;
};

template <typename T, typename ST>
using DdsSubscriberDelegator = DdsSubscriberDelegatorOf<dov::kiv::ps::Subscriber<T>, DdsSubscriber<T, ST>>;

template <typename T, typename ST>
using DdsMrvSubscriberDelegator = DdsSubscriberDelegatorOf<dov::kiv::ps::MrvSubscriber<T>, MrvDdsSubscriber<T, ST>>;

} // namespace dov::kiv::dds::detail::ps

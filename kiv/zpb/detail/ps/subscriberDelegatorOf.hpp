#pragma once

#include <kiv/ps/detail/Forwarding.hpp>

#include <memory>
#include <utility>

namespace dov::kiv::zpb::detail::ps {

// A zpb subscriber as handed to applications through the middleware's Interface, owned by them
// alone, holding the only lasting share of the real subscriber (Real), which lives under shared
// ownership so that the runtime can hold it by weak reference. Every operation is passed on
// unchanged.
template <typename Interface, typename Real>
class ZpbSubscriberDelegatorOf : public dov::kiv::ps::detail::Forwarding<Interface, Real> {
public:
    // Returns only with a registered subscriber; when the registration fails, the subscriber is
    // released here and the exception passes on.
    explicit ZpbSubscriberDelegatorOf(std::shared_ptr<Real> subscriber)
        : dov::kiv::ps::detail::Forwarding<Interface, Real>(std::move(subscriber)) {
        this->impl->init();
    }

    ZpbSubscriberDelegatorOf(const ZpbSubscriberDelegatorOf&) = delete;
    ZpbSubscriberDelegatorOf& operator=(const ZpbSubscriberDelegatorOf&) = delete;
};

} // namespace dov::kiv::zpb::detail::ps

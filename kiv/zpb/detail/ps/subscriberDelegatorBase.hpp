#pragma once

#include <memory>
#include <utility>

namespace dov::kiv::zpb::detail::ps {

// What both subscriber delegators share: the object handed to applications through the
// middleware's Interface, owned by them alone, holding the only lasting share of the real
// subscriber (Real), which lives under shared ownership so that the runtime can hold it by weak
// reference. Every operation is passed on unchanged.
template <typename Interface, typename Real>
class ZpbSubscriberDelegatorBase : public Interface {
public:
    // Returns only with a registered subscriber; when the registration fails, the subscriber is
    // released here and the exception passes on.
    explicit ZpbSubscriberDelegatorBase(std::shared_ptr<Real> subscriber) : realSubscriber(std::move(subscriber)) {
        realSubscriber->init();
    }

    ~ZpbSubscriberDelegatorBase() override = default;

    ZpbSubscriberDelegatorBase(const ZpbSubscriberDelegatorBase&) = delete;
    ZpbSubscriberDelegatorBase& operator=(const ZpbSubscriberDelegatorBase&) = delete;

    void close() override { realSubscriber->close(); }

protected:
    const std::shared_ptr<Real> realSubscriber;
};

} // namespace dov::kiv::zpb::detail::ps

#pragma once

#include <kiv/ps/detail/Forwarding.hpp>

#include <dov/kiv/zpb/detail/ZpbEntityEnd.hpp>

#include <memory>
#include <utility>

namespace dov::kiv::zpb::detail::ps {

// A zpb subscriber as handed to applications through the middleware's Interface, owned by them
// alone, holding the only lasting share of the real subscriber (Real), which lives under shared
// ownership so that the runtime can hold it by weak reference. Every operation is passed on
// unchanged; its release and its close leave the subscriber as it is where
// ZpbEntityEnd::LettingGo says so, ending its waits still once the process's end has begun.
template <typename Interface, typename Real>
class ZpbSubscriberDelegatorOf : public dov::kiv::ps::detail::Forwarding<Interface, Real> {
public:
    // Returns only with a registered subscriber; when the registration fails, the subscriber is
    // released here and the exception passes on.
    explicit ZpbSubscriberDelegatorOf(std::shared_ptr<Real> subscriber)
        : dov::kiv::ps::detail::Forwarding<Interface, Real>(std::move(subscriber)) {
        this->impl->init();
    }

    ~ZpbSubscriberDelegatorOf() override {
        const ZpbEntityEnd::LettingGo release(this->impl->runtime());
        if (release.endsWaits()) {
            this->impl->endWaits();
        }
        release.keep(this->impl);
        // Inside the release, which the end of the process waits for.
        this->impl.reset();
    }

    ZpbSubscriberDelegatorOf(const ZpbSubscriberDelegatorOf&) = delete;
    ZpbSubscriberDelegatorOf& operator=(const ZpbSubscriberDelegatorOf&) = delete;

    void close() override {
        const ZpbEntityEnd::LettingGo release(this->impl->runtime());
        if (!release.leavesAlone()) {
            this->impl->close();
        } else if (release.endsWaits()) {
            this->impl->endWaits();
        }
    }
};

} // namespace dov::kiv::zpb::detail::ps

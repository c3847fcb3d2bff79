#pragma once

#include <kiv/zpb/detail/ps/ZpbSubscriber.hpp>
#include <kiv/zpb/detail/ps/ZpbSubscriberDelegatorOf.hpp>

#include <dov/kiv/ps/Subscriber.hpp>

namespace dov::kiv::zpb::detail::ps {

// The queued subscriber handed to applications; destroying it destroys, and so closes, the
// real subscriber.
template <typename T, typename ST>
using ZpbSubscriberDelegator = ZpbSubscriberDelegatorOf<dov::kiv::ps::Subscriber<T>, ZpbSubscriber<T, ST>>;

} // namespace dov::kiv::zpb::detail::ps

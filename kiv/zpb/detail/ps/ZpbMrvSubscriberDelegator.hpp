#pragma once

#include <kiv/zpb/detail/ps/ZpbMrvSubscriber.hpp>
#include <kiv/zpb/detail/ps/ZpbSubscriberDelegatorOf.hpp>

#include <dov/kiv/ps/MrvSubscriber.hpp>

namespace dov::kiv::zpb::detail::ps {

// The most-recent-value subscriber handed to applications; destroying it destroys the real
// subscriber, which does not unregister.
template <typename T, typename ST>
using ZpbMrvSubscriberDelegator = ZpbSubscriberDelegatorOf<dov::kiv::ps::MrvSubscriber<T>, ZpbMrvSubscriber<T, ST>>;

} // namespace dov::kiv::zpb::detail::ps

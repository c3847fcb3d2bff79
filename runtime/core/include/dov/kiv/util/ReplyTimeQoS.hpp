#pragma once

#include <dov/kiv/Kiv.hpp>

namespace dov::kiv::util {

// The reply time bound of the list in milliseconds (the first ReplyTime in it), or
// 2147483647, meaning unlimited, when the list holds none.
long getReplyTimeQoS(const Kiv::RrQosList& qos);

} // namespace dov::kiv::util

#pragma once

namespace dov::kiv::zpb::detail {

// What became of a request sent on a client's network socket by the calling thread
// (ZpbKiv::sendRequest).
enum class RequestSend { SENT, REFUSED, RECONNECTING, UNAVAILABLE };

} // namespace dov::kiv::zpb::detail

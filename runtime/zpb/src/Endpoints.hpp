#pragma once

#include <string>

namespace dov::kiv::zpb::detail::runtime {

// Whether a connection to `target` reaches a socket bound at `bound` (both "tcp://host:port"):
// the same port of the same host, or of a loopback name for a loopback name ("localhost" for
// "127.0.0.1"), or any host for a socket bound to all interfaces.
bool reaches(const std::string& bound, const std::string& target);

// The port of `endpoint` as written, empty where it has none.
std::string portOf(const std::string& endpoint);

} // namespace dov::kiv::zpb::detail::runtime

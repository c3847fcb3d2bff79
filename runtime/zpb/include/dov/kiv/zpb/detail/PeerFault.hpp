#pragma once

#include <stdexcept>
#include <string>

namespace dov::kiv::zpb::detail {

// A message refused for what its sender put into it. kind() names the fault for LogThrottle; the
// text may quote the peer's bytes.
class PeerFault : public std::runtime_error {
public:
    PeerFault(const char* kind, const std::string& text) : std::runtime_error(text), m_kind(kind) {}
    const char* kind() const noexcept { return m_kind; }

private:
    const char* m_kind;
};

} // namespace dov::kiv::zpb::detail

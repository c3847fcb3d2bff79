#pragma once

namespace dov::kiv::rr {

// Common virtual root of request/reply servants and clients: a server registration takes
// a servant through it and finds the servant's form by dynamic cast.
class RrEntity {
public:
    virtual ~RrEntity() = default;

protected:
    RrEntity() = default;
    RrEntity(const RrEntity&) = default;
    RrEntity& operator=(const RrEntity&) = default;
};

} // namespace dov::kiv::rr

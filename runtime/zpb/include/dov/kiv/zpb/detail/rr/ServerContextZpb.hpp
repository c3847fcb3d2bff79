#pragma once

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/rr/ServerContext.hpp>

#include <memory>

namespace dov::kiv::zpb::detail::rr {

// Context of one request served by a zpb server. It refers to the server entity's handle of
// the middleware instance, which outlives it.
template <typename R>
class ServerContextZpb : public virtual dov::kiv::rr::ServerContext<R> {
public:
    explicit ServerContextZpb(const std::shared_ptr<Kiv>& kiv) : m_kiv(kiv) {}
    explicit ServerContextZpb(const std::shared_ptr<Kiv>* kiv) : m_kiv(*kiv) {}

    std::shared_ptr<Kiv> getKiv() const override { return m_kiv; }
    ~ServerContextZpb() override = default;
    std::shared_ptr<promise<R>> createAmi() override { throw IllegalStateException("Non AMI request"); }

private:
    const std::shared_ptr<Kiv>& m_kiv;
};

} // namespace dov::kiv::zpb::detail::rr

#pragma once

#include <memory>

namespace dov::kiv::zpb::detail::rr {

// A structure argument for a servant: an entity over the argument's message inside the
// parsed request, which it keeps alive for as long as the servant keeps the entity.
template <typename T, typename Impl, typename Request, typename Message>
std::shared_ptr<T> viewArgument(const std::shared_ptr<const Request>& request, const Message& field) {
    return std::make_shared<Impl>(std::shared_ptr<Message>(request, const_cast<Message*>(&field)));
}

} // namespace dov::kiv::zpb::detail::rr

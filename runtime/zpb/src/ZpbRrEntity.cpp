/*
 * Gives a request entity its logger, the same one ZpbServer writes to, and an empty service name
 * and description.
 */
#include <dov/kiv/zpb/detail/rr/ZpbRrEntity.hpp>

namespace dov::kiv::zpb::detail::rr {

ZpbRrEntity::ZpbRrEntity() : logger(log4cplus::Logger::getInstance("qem.kiv.zpb.server")) {}

ZpbRrEntity::~ZpbRrEntity() = default;

std::string ZpbRrEntity::serviceName() const {
    return {};
}

std::string ZpbRrEntity::serviceDescription() const {
    return {};
}

} // namespace dov::kiv::zpb::detail::rr

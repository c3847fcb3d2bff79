// What every zpb publisher and subscriber shares, whatever its topic type: the checks of its
// URI, and its close from a destructor.
#include <kiv/zpb/detail/ps/ZpbBasePubSub.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/UriHelper.hpp>

#include <log4cplus/loggingmacros.h>

#include <exception>

namespace dov::kiv::zpb::detail::ps {

ZpbBasePubSub::ZpbBasePubSub(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                             const std::shared_ptr<ZpbKiv>& zpbKiv)
    : uri(uri), qos(qos), properties(properties), zpbKiv(zpbKiv) {
    if (!dov::kiv::zpb::UriHelper::isPubSubUri(this->uri)) {
        const std::string message = "Uri " + this->uri + " is not Zpb PubSub profile";
        LOG4CPLUS_ERROR(logger, message);
        throw dov::kiv::KivException(message);
    }
}

ZpbBasePubSub::~ZpbBasePubSub() = default;

void closeFromDestructor(const log4cplus::Logger& logger, const std::function<void()>& close,
                         const std::function<std::string()>& closing) noexcept {
    try {
        close();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger, closing() << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger, closing() << " failed");
    }
}

} // namespace dov::kiv::zpb::detail::ps

#pragma once

#include <kiv/ps/detail/BindingEntity.hpp>
#include <kiv/zpb/detail/ps/EntityState.hpp>

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/zpb/detail/Registration.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dov::kiv::ps::qos {
class QoS;
}

namespace dov::kiv::zpb::detail::ps {

// What every zpb publish/subscribe entity of one topic shares: its URI, QoS list, properties
// and runtime instance, its lifecycle state, and its registration with the runtime. The owner
// registers and unregisters through `registration`, hands it the registration events its
// events() receives, and moves `state`.
class ZpbBasePubSub {
public:
    using QoSList = std::vector<std::shared_ptr<dov::kiv::ps::qos::QoS>>;

    // Refuses a URI of another profile.
    ZpbBasePubSub(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                  const std::shared_ptr<ZpbKiv>& zpbKiv);

    virtual ~ZpbBasePubSub();

    ZpbBasePubSub(const ZpbBasePubSub&) = delete;
    ZpbBasePubSub& operator=(const ZpbBasePubSub&) = delete;

    // The runtime the entity is registered with.
    const ZpbKiv& runtime() const { return *zpbKiv; }

protected:
    // Refuses all work unless the entity is registered and not yet closed.
    void checkState() const { checkEntityState(state); }

    // Read by publishing threads while close() writes it on another.
    std::atomic<EntityState> state{INITIALIZING};
    const std::string uri;
    const QoSList qos;
    const dov::kiv::Kiv::Properties properties;
    const std::shared_ptr<ZpbKiv> zpbKiv;
    Registration registration;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("qem.kiv.zpb.internal");
};

// Runs an entity's close() from its destructor, which throws nothing: a failure is logged on
// `logger` as what `closing()` names, then " failed" and the reason where there is one.
void closeFromDestructor(const log4cplus::Logger& logger, const std::function<void()>& close,
                         const std::function<std::string()>& closing) noexcept;

// The sample as the binding's entity class, without a copy. A sample of another binding of
// the same type is refused, never converted.
template <typename T, typename ST>
const ST& obtainImpl(const T& data, log4cplus::Logger& logger) {
    return dov::kiv::ps::detail::bindingEntity<ST>(
        data, logger, "data type for instance or value is incorrect. Not a Zpb supported type");
}

// A new, empty entity of class ST over a message of its own, owned by the returned pointer
// alone; entity and reference count share one allocation.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityInternal() {
    return std::make_shared<ST>();
}

} // namespace dov::kiv::zpb::detail::ps

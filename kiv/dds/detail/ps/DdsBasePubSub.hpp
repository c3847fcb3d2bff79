#pragma once

#include <kiv/dds/detail/ps/DdsDataEntity.hpp>
#include <kiv/dds/detail/ps/TopicEntity.hpp>
#include <kiv/ps/detail/BindingEntity.hpp>

#include <dov/kiv/Kiv.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <log4cplus/logger.h>

#include <memory>
#include <string>

namespace dov::kiv::dds::detail::ps {

// The entity base of one topic type: the compiled TopicEntity with the type support of ST,
// the one thing of the base that knows the sample type. T is the interface class, ST the data
// entity class (which names the sample type DdsType and its type support DdsPubSubType).
template <typename T, typename ST>
class DdsBasePubSub : public TopicEntity {
public:
    DdsBasePubSub(const std::string& uri, const QoSList& qos, const dov::kiv::Kiv::Properties& properties,
                  const std::shared_ptr<DomainParticipant>& participant)
        : TopicEntity(uri, qos, properties, participant,
                      eprosima::fastdds::dds::TypeSupport(new typename ST::DdsPubSubType())) {}
};

// The entity behind an interface object, refused unless it is this binding's entity of the
// type: a foreign object is never written, registered or looked up.
template <typename T, typename ST>
const ST& obtainImpl(const T& value, log4cplus::Logger& logger) {
    return dov::kiv::ps::detail::bindingEntity<ST>(
        value, logger, "Data type for instance or value is incorrect. Not a DDS supported type");
}

template <typename T, typename ST>
ST& obtainImpl(T& value, log4cplus::Logger& logger) {
    return const_cast<ST&>(obtainImpl<T, ST>(static_cast<const T&>(value), logger));
}

} // namespace dov::kiv::dds::detail::ps

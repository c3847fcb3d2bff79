#pragma once

// Which CDR version the binding's data writers write and its data readers accept. A writer
// announces one representation and a reader matches only writers whose representation is in
// its list, an empty list meaning XCDR1 alone; other DDS implementations write the appendable
// types of the interfaces in XCDR2 only. So every reader of the binding takes both, and a
// writer writes what the property "dds.dataRepresentation" names (XCDR1 when it is absent,
// which every Fast DDS reader with default QoS takes). The type supports write either version
// and read both.

#include <dov/kiv/Kiv.hpp>
#include <dov/kiv/KivException.hpp>
#include <dov/kiv/dds/detail/Profiles.hpp>

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <optional>
#include <string>

namespace dov::kiv::dds::detail::ps {

// The representation the entity's properties name for its writer; none when they name none,
// and the writer's QoS then decides. Any value but "XCDR1" and "XCDR2" is a KivException that
// names it.
inline std::optional<eprosima::fastdds::dds::DataRepresentationId_t> writerRepresentation(
    const dov::kiv::Kiv::Properties& properties, const std::string& topicName) {
    const auto found = properties.find(DATA_REPRESENTATION_PROPERTY);
    if (found == properties.end()) {
        return std::nullopt;
    }
    if (found->second == "XCDR1") {
        return eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION;
    }
    if (found->second == "XCDR2") {
        return eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION;
    }
    throw dov::kiv::KivException("Unknown data representation '" + found->second + "' in property " +
                                 DATA_REPRESENTATION_PROPERTY + " (XCDR1 or XCDR2). Topic: " + topicName);
}

// The writer announces and writes `representation` alone, whatever its QoS held before.
inline void setWriterRepresentation(eprosima::fastdds::dds::DataWriterQos& qos,
                                    const std::optional<eprosima::fastdds::dds::DataRepresentationId_t>& representation) {
    if (representation) {
        qos.representation().m_value = {*representation};
    }
}

// A reader whose QoS names no representation takes writers of both versions.
inline void acceptBothRepresentations(eprosima::fastdds::dds::DataReaderQos& qos) {
    if (qos.representation().m_value.empty()) {
        qos.representation().m_value = {eprosima::fastdds::dds::XCDR_DATA_REPRESENTATION,
                                        eprosima::fastdds::dds::XCDR2_DATA_REPRESENTATION};
    }
}

} // namespace dov::kiv::dds::detail::ps

#pragma once

#include <dov/kiv/Kiv.hpp>

#include <string>

namespace dov::kiv::dds::detail {

// Property whose presence makes an entity create its DDS objects from XML QoS profiles; its
// value is the library part of the profile names.
constexpr const char* QOS_PROFILE_LIBRARY_PROPERTY = "dds.qos.profile.library";
// Property naming an XML QoS profile file, loaded into Fast DDS once per process before the
// participant of the entity that names it is made.
constexpr const char* QOS_PROFILE_FILE_PROPERTY = "dds.qos.profile.file";
// Property naming the data representation a data writer announces and writes, "XCDR1" or
// "XCDR2", over its QoS from code or from a profile (Fast DDS's XML has no element for it).
constexpr const char* DATA_REPRESENTATION_PROPERTY = "dds.dataRepresentation";

// The kinds of DDS object an XML QoS profile is looked up for.
enum class ProfileType : int {
    TOPIC = 1,
    DATA_WRITER = 2,
    PUBLISHER = 3,
    DATA_READER = 4,
    SUBSCRIBER = 5,
};

// "<library>::<kind>", the library being the value of "dds.qos.profile.library" and the kind
// one of "topic", "writer", "publisher", "reader", "subscriber"; just "<kind>" when the
// library is empty. A profile file names its profiles so (profile_name="vorn::writer").
// Throws KivException when the property is absent or the type is not one of the five.
std::string getProfileNameByProfileType(ProfileType type, const Kiv::Properties& properties);

} // namespace dov::kiv::dds::detail

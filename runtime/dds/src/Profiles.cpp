/*
 * Turns an entity kind into the name of a QoS profile, taking the library prefix from the
 * properties and throwing KivException when that property is missing or the kind is unknown.
 */
#include <dov/kiv/dds/detail/Profiles.hpp>

#include <dov/kiv/KivException.hpp>

namespace dov::kiv::dds::detail {

std::string getProfileNameByProfileType(ProfileType type, const Kiv::Properties& properties) {
    const auto library = properties.find(QOS_PROFILE_LIBRARY_PROPERTY);
    if (library == properties.end()) {
        throw KivException(std::string("No QoS profile library: property ") + QOS_PROFILE_LIBRARY_PROPERTY +
                           " is not set");
    }
    const char* kind = nullptr;
    switch (type) {
    case ProfileType::TOPIC: kind = "topic"; break;
    case ProfileType::DATA_WRITER: kind = "writer"; break;
    case ProfileType::PUBLISHER: kind = "publisher"; break;
    case ProfileType::DATA_READER: kind = "reader"; break;
    case ProfileType::SUBSCRIBER: kind = "subscriber"; break;
    }
    if (kind == nullptr) {
        throw KivException("Unknown QoS profile type " + std::to_string(static_cast<int>(type)));
    }
    // A library value of "abc" with TOPIC gives "abc::topic"; a property that is set but empty
    // gives the bare "topic".
    return library->second.empty() ? std::string(kind) : library->second + "::" + kind;
}

} // namespace dov::kiv::dds::detail

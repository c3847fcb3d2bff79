#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dov::kiv::dds {

// The dds scheme: dds.ps://<domain>/<topic>. The authority is the DDS domain id, a decimal
// number from 0 to 232 (the highest domain whose well-known ports still fit); the path
// after its first slash is the topic name, made of letters, digits and "_", "/", "-", ".",
// at most 251 of them. Fast DDS takes a topic name of another participant only in a
// discovery parameter of at most 256 octets (length, characters, NUL, padding), so a longer
// name never meets its peers in other processes; inside one participant it cuts names to
// 255 characters, so two longer names that begin alike would meet on one topic. Neither a
// port, user information, a query nor a fragment is allowed.
class UriHelper {
public:
    static constexpr const char* PUB_SUB_SCHEME = "dds.ps";
    static constexpr uint32_t MAX_DOMAIN_ID = 232;
    static constexpr std::size_t MAX_TOPIC_NAME_LENGTH = 251;

    // Throws KivException, with the URI in the text, for a URI the dds runtime cannot use.
    // With requireTopic false a URI that names only a domain ("dds.ps://3") passes, which is
    // all a domain participant needs. Returns the URI's domain id.
    static uint32_t checkUri(const std::string& uri, bool requireTopic);

    // Whether the URI is of the publish/subscribe scheme; never throws.
    static bool isPubSubUri(const std::string& uri);

    // The DDS topic name of the URI: its path without the leading slash. With check true the
    // URI is first checked as by checkUri(uri, true).
    static std::string topic(const std::string& uri, bool check);
};

} // namespace dov::kiv::dds

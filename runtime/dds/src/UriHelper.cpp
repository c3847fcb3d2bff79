/*
 * Checks URIs that name a DDS domain and optionally a topic, and takes them apart. The authority
 * is the domain id, and the path without its leading slash is the topic name. checkUri throws
 * KivException through refuse at the first rule broken, topic can run the same check before it
 * extracts the name, and isPubSubUri looks only at syntax and scheme.
 */
#include <dov/kiv/dds/UriHelper.hpp>

#include <dov/kiv/KivException.hpp>

#include <network/uri.hpp>

#include <algorithm>
#include <cctype>
#include <string>

namespace dov::kiv::dds {
namespace {

[[noreturn]] void refuse(const std::string& uri, const std::string& why) {
    throw KivException("Uri " + uri + " is not a usable dds URI: " + why);
}

network::uri parse(const std::string& uri) {
    try {
        return network::uri(uri);
    } catch (const network::uri_syntax_error& e) {
        refuse(uri, e.what());
    }
}

// Takes unsigned char because std::isalnum is undefined for the negative values a plain char can
// hold.
bool isTopicCharacter(unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '/' || c == '-' || c == '.';
}

} // namespace

uint32_t UriHelper::checkUri(const std::string& uri, bool requireTopic) {
    const network::uri parsed = parse(uri);
    if (parsed.scheme() != PUB_SUB_SCHEME) {
        refuse(uri, "the scheme must be " + std::string(PUB_SUB_SCHEME));
    }
    const std::string domain = parsed.authority();
    // The limit of three digits keeps std::stoul from overflowing; 007 passes this test and is
    // read as 7.
    if (domain.empty() || domain.size() > 3 ||
        !std::all_of(domain.begin(), domain.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
        refuse(uri, "the authority must be a domain id from 0 to " + std::to_string(MAX_DOMAIN_ID));
    }
    const auto domainId = static_cast<uint32_t>(std::stoul(domain));
    if (domainId > MAX_DOMAIN_ID) {
        refuse(uri, "the authority must be a domain id from 0 to " + std::to_string(MAX_DOMAIN_ID));
    }
    if (parsed.has_query() || parsed.has_fragment()) {
        refuse(uri, "a query or a fragment is not allowed");
    }
    const std::string path = parsed.path();
    // The path /a/b gives the name a/b; an empty path and a lone / both give an empty name,
    // refused only when requireTopic is set.
    const std::string name = path.empty() ? path : path.substr(1);
    if (requireTopic && name.empty()) {
        refuse(uri, "the path must name a topic");
    }
    if (!std::all_of(name.begin(), name.end(), isTopicCharacter)) {
        refuse(uri, "a topic name holds only letters, digits and _ / - .");
    }
    if (name.size() > MAX_TOPIC_NAME_LENGTH) {
        refuse(uri, "a topic name has at most " + std::to_string(MAX_TOPIC_NAME_LENGTH) + " characters");
    }
    return domainId;
}

bool UriHelper::isPubSubUri(const std::string& uri) {
    try {
        return network::uri(uri).scheme() == PUB_SUB_SCHEME;
    } catch (const network::uri_syntax_error&) {
        return false;
    }
}

// Without check, only a syntax error is refused; scheme, domain and characters go untested.
std::string UriHelper::topic(const std::string& uri, bool check) {
    if (check) {
        checkUri(uri, true);
    }
    const std::string path = parse(uri).path();
    return path.empty() ? path : path.substr(1);
}

} // namespace dov::kiv::dds

/*
 * Compares endpoints by parsed host and port, with loopback names and all-interface binds treated
 * specially.
 */
#include "Endpoints.hpp"

#include <network/uri.hpp>

#include <utility>

namespace dov::kiv::zpb::detail::runtime {
namespace {

std::pair<std::string, std::string> hostAndPort(const std::string& endpoint) {
    try {
        const network::uri parsed(endpoint);
        return {std::string(parsed.host()), std::string(parsed.port())};
    } catch (const network::uri_syntax_error&) {
        // Both parts stay empty, so reaches() returns false for such a target.
        return {};
    }
}

bool loopback(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

} // namespace

bool reaches(const std::string& bound, const std::string& target) {
    const auto [host, port] = hostAndPort(target);
    const auto [boundHost, boundPort] = hostAndPort(bound);
    if (port.empty() || boundPort != port) {
        return false;
    }
    const bool sameHost = boundHost == host ||
                          (loopback(boundHost) && loopback(host) && (boundHost == "localhost" || host == "localhost"));
    return sameHost || boundHost == "*" || boundHost == "0.0.0.0";
}

std::string portOf(const std::string& endpoint) {
    return hostAndPort(endpoint).second;
}

} // namespace dov::kiv::zpb::detail::runtime

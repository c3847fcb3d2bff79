/*
 * Checks zpb URIs and turns them into the endpoints ZeroMQ is given. checkZpbUri parses the text
 * and tests scheme, host, port and path in turn, reporting the first failure as a KivException,
 * while zpbEndpoint only rewrites and relies on its caller for the checks. The scheme queries
 * answer false for text that does not parse instead of throwing.
 */
#include <dov/kiv/zpb/detail/Uris.hpp>

#include <dov/kiv/KivException.hpp>
#include <dov/kiv/zpb/UriHelper.hpp>

#include <network/uri.hpp>

#include <memory>

namespace dov::kiv::zpb::detail {

void checkZpbUri(const std::string& text, bool strict, bool pubSub) {
    std::unique_ptr<network::uri> uri;
    try {
        uri = std::make_unique<network::uri>(text);
    } catch (const network::uri_syntax_error& e) {
        throw KivException(e.what());
    }
    const std::string expected = pubSub ? UriHelper::PUB_SUB_SCHEME : UriHelper::REQ_REP_SCHEME;
    if (uri->scheme() != expected) {
        throw KivException("Uri " + text + " is not a " + expected + " uri");
    }
    if (uri->host().empty() || uri->port().empty()) {
        throw KivException("Uri " + text + " lacks host or port");
    }
    checkZpbPort(text, std::string(uri->port()));
    // A path of "/" alone has size 1 and names nothing; at least one character must follow the
    // slash.
    if (uri->path().size() < 2 || uri->path()[0] != '/') {
        throw KivException("Uri " + text + " names no " + (pubSub ? "topic" : "service"));
    }
    if (strict && (uri->has_query() || uri->has_fragment())) {
        throw KivException("Uri " + text + " has a query or fragment");
    }
}

// ZeroMQ would bind or connect a port beyond 65535 by its low 16 bits, another endpoint than the
// URI names, and bind port 0 to any free port, which no peer can know.
void checkZpbPort(const std::string& uri, const std::string& port) {
    unsigned long value = 0;
    bool number = !port.empty();
    for (const char c : port) {
        if (c < '0' || c > '9') {
            number = false;
            break;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Stopping here keeps value from overflowing on a long run of digits: "99999999999" ends
        // at 99999, which the range check below refuses.
        if (value > 65535) {
            break;
        }
    }
    if (!number || value < 1 || value > 65535) {
        throw KivException("Uri " + uri + " names port " + port + ", not a port from 1 to 65535");
    }
}

std::string zpbEndpoint(const network::uri& uri) {
    const std::string authority = uri.authority();
    const std::string port(uri.port());
    std::size_t digits = 0;
    while (digits + 1 < port.size() && port[digits] == '0') {
        ++digits;
    }
    // The authority ends with the port as written; a URI without one keeps its authority.
    if (digits == 0 || authority.size() < port.size() ||
        authority.compare(authority.size() - port.size(), port.size(), port) != 0) {
        return "tcp://" + authority;
    }
    return "tcp://" + authority.substr(0, authority.size() - port.size()) + port.substr(digits);
}

} // namespace dov::kiv::zpb::detail

namespace dov::kiv::zpb {
namespace {
bool hasScheme(const std::string& uri, const char* scheme) {
    try {
        return network::uri(uri).scheme() == scheme;
    } catch (const network::uri_syntax_error&) {
        return false;
    }
}
} // namespace

bool UriHelper::isPubSubUri(const std::string& uri) {
    return hasScheme(uri, PUB_SUB_SCHEME);
}

bool UriHelper::isReqRepUri(const std::string& uri) {
    return hasScheme(uri, REQ_REP_SCHEME);
}

} // namespace dov::kiv::zpb

#pragma once

#include <string>

namespace network {
class uri;
}

namespace dov::kiv::zpb::detail {

// Throws KivException unless the URI is a zpb URI with host, port and a topic or service path.
// strict: also refuses a query or fragment; pubSub: requires the "zpb.ps" scheme, else "zpb.rr".
void checkZpbUri(const std::string& uri, bool strict, bool pubSub);
// Throws KivException, naming the URI, unless `port` (the port of `uri` as written) is a decimal
// number from 1 to 65535.
void checkZpbPort(const std::string& uri, const std::string& port);
// The TCP endpoint a zpb URI names, its port in decimal without leading zeros: "zpb.ps://host:080/t"
// and "zpb.ps://host:80/t" name one endpoint, which the runtime keys its sockets and servers by.
std::string zpbEndpoint(const network::uri& uri);

} // namespace dov::kiv::zpb::detail

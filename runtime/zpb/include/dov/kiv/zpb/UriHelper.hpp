#pragma once

#include <string>

namespace dov::kiv::zpb {

// Schemes of the zpb binding: "zpb.ps" for publish/subscribe topics, "zpb.rr" for
// request/reply services. URIs have the form zpb.ps://host:port/topic.
class UriHelper {
public:
    static constexpr const char* PUB_SUB_SCHEME = "zpb.ps";
    static constexpr const char* REQ_REP_SCHEME = "zpb.rr";

    static bool isPubSubUri(const std::string& uri);
    static bool isReqRepUri(const std::string& uri);
};

} // namespace dov::kiv::zpb

// The zpb server's dispatch of one request to the VornCmds service: the runtime's checks of the
// topic frame and header, the dispatcher's of the payload, and the reply. The input is the
// request's frames as they follow the route that the ROUTER puts first.
//
// Rule: a request is served (completion code COMPLETED) only when it is the three frames of a
// request and the frames together are within zpb.maxMessageSize.

#include "FuzzInput.hpp"

#include <VornifZpbCommandCases.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/testing/FakeZpbKiv.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>
#include <dov/kiv/zpb/detail/rr/ZpbServer.hpp>

#include <log4cplus/logger.h>

extern "C" void generated_zpb_Server_registerService_vornif_VornCmds(
    dov::kiv::zpb::detail::rr::ZpbServer* server, const std::shared_ptr<dov::kiv::rr::RrEntity>& servant,
    const std::string& serviceName, const dov::kiv::Kiv::Properties& properties,
    const std::shared_ptr<dov::kiv::Kiv>& kiv);

namespace {

constexpr std::size_t BOUND = 4096;

// A server on the fake runtime, whose socket's other end the harness writes to and reads from.
struct Harness {
    Harness() {
        // The faults are logged per message kind; the fuzzer needs none of it.
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        const dov::kiv::Kiv::Properties properties{{"zpb.maxMessageSize", std::to_string(BOUND)}};
        server = std::make_shared<dov::kiv::zpb::detail::rr::ZpbServer>("tcp://127.0.0.1:1", kiv, kiv, properties);
        server->start();
        registration = kiv->lastRegistration();
        using Case = zpb_commands::CommandCase<vornif::VornCmds>;
        generated_zpb_Server_registerService_vornif_VornCmds(server.get(), std::make_shared<Case::EchoServant>(),
                                                             "/VornCmds", properties, runtime);
    }

    std::shared_ptr<dov::kiv::testing::FakeZpbKiv> kiv = std::make_shared<dov::kiv::testing::FakeZpbKiv>();
    std::shared_ptr<dov::kiv::Kiv> runtime = kiv;
    std::shared_ptr<dov::kiv::zpb::detail::rr::ZpbServer> server;
    dov::kiv::testing::FakeZpbKiv::Registration registration;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Harness harness;
    auto frames = vorn_fuzz::framesOf(data, size);
    if (frames.empty()) {
        frames.emplace_back();
    }
    std::vector<std::string> message{"peer"};
    message.insert(message.end(), frames.begin(), frames.end());
    vorn_fuzz::sendMessage(*harness.registration.peer, message);
    harness.kiv->fire(harness.registration, dov::kiv::zpb::detail::POLLER_READABLE);
    // Whatever the server left unread would start the next input's message.
    if (!vorn_fuzz::drain(*harness.registration.socket).empty()) {
        vorn_fuzz::fail("the server left frames of a request unread");
    }
    for (const auto& reply : vorn_fuzz::drain(*harness.registration.peer)) {
        if (reply.size() != 4 || reply[0] != "peer") {
            vorn_fuzz::fail("a reply is the route and three frames");
        }
        generated::zpb::vornif::VornCmds_Reply parsed;
        if (parsed.ParsePartialFromString(reply[3]) && parsed.has_header() &&
            parsed.header().code() == dov::kiv::zpb::rr::COMPLETED &&
            (frames.size() != 3 || vorn_fuzz::totalSize(frames) > BOUND)) {
            vorn_fuzz::fail("a request of other frames, or over the bound, was served");
        }
    }
    return 0;
}

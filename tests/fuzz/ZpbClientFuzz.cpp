// The zpb client's reply path: the VornCmds asynchronous client on the fake runtime reads the
// input's frames as a reply to its pending call, then the harness's own reply.
//
// Rules: the call ends, whatever the input; it ends with the input's value only when the input
// is the three frames of a reply within zpb.maxMessageSize. The sequence number of the input's
// header counts from the pending call's: 0 answers it.

#include "FuzzInput.hpp"

#include <vornif/VornCmdsAsync.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <dov/kiv/testing/FakeZpbKiv.hpp>
#include <dov/kiv/util/TopicNameHash.hpp>
#include <dov/kiv/zpb/detail/Frames.hpp>
#include <dov/kiv/zpb/detail/ZpbKiv.hpp>

#include <log4cplus/logger.h>

extern "C" void* generated_zpb_Client_vornif_VornCmdsAsync(const std::string& uri,
                                                           const dov::kiv::Kiv::RrQosList& qos,
                                                           const dov::kiv::Kiv::Properties& properties,
                                                           const std::shared_ptr<dov::kiv::zpb::detail::ZpbKiv>& kiv);

namespace {

constexpr std::size_t BOUND = 4096;
constexpr const char* HARNESS_VALUE = "harness";

struct Harness {
    Harness() {
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        client.reset(static_cast<vornif::VornCmdsAsync*>(generated_zpb_Client_vornif_VornCmdsAsync(
            "zpb.rr://127.0.0.1:1/VornCmds", {}, {{"zpb.maxMessageSize", std::to_string(BOUND)}}, kiv)));
        registration = kiv->lastRegistration();
    }

    std::vector<std::string> reply(int sequence) const {
        dov::kiv::zpb::rr::ZpbHeader header;
        header.set_sequence(sequence);
        generated::zpb::vornif::VornCmds_Reply reply;
        reply.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
        reply.mutable_data()->mutable_ping()->set_retval(HARNESS_VALUE);
        return {dov::kiv::zpb::detail::createFrame0(dov::kiv::util::topicNameHash("/VornCmds")),
                header.SerializePartialAsString(), reply.SerializePartialAsString()};
    }

    void deliver(const std::vector<std::string>& frames) {
        vorn_fuzz::sendMessage(*registration.peer, frames);
        kiv->fire(registration, dov::kiv::zpb::detail::POLLER_READABLE);
        if (!vorn_fuzz::drain(*registration.socket).empty()) {
            vorn_fuzz::fail("the client left frames of a reply unread");
        }
    }

    std::shared_ptr<dov::kiv::testing::FakeZpbKiv> kiv = std::make_shared<dov::kiv::testing::FakeZpbKiv>();
    std::unique_ptr<vornif::VornCmdsAsync> client;
    dov::kiv::testing::FakeZpbKiv::Registration registration;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Harness harness;
    auto future = harness.client->Ping();
    std::vector<std::string> request;
    dov::kiv::zpb::rr::ZpbHeader header;
    if (!harness.kiv->receiveFromDealers(request, std::chrono::milliseconds(5000)) || request.size() != 4 ||
        !header.ParseFromString(request[2])) {
        vorn_fuzz::fail("a call sends its request");
    }
    auto frames = vorn_fuzz::framesOf(data, size);
    // The input's sequence number counts from the pending call's, so that an input means the
    // same whatever calls came before it.
    dov::kiv::zpb::rr::ZpbHeader given;
    if (frames.size() >= 2 && given.ParseFromString(frames[1]) && given.has_sequence()) {
        given.set_sequence(static_cast<int32_t>(static_cast<uint32_t>(header.sequence()) +
                                                static_cast<uint32_t>(given.sequence())));
        frames[1] = given.SerializePartialAsString();
    }
    if (!frames.empty()) {
        harness.deliver(frames);
    }
    harness.deliver(harness.reply(header.sequence()));
    if (future.wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) {
        vorn_fuzz::fail("a call is ended by a reply");
    }
    try {
        const std::string value = future.get();
        if (value != HARNESS_VALUE && (frames.size() != 3 || vorn_fuzz::totalSize(frames) > BOUND)) {
            vorn_fuzz::fail("a reply of other frames, or over the bound, was taken");
        }
    } catch (const std::exception&) {
        // Refused, or failed by the input's own reply.
    }
    return 0;
}

// Every command service seen from a plain DEALER that writes the frames itself, one suite over
// all of them: each command's request reaches its own servant method and comes back in its own
// case of the reply, and malformed requests get their failure codes and texts.

#include "Loopback.hpp"
#include "RawDealer.hpp"

#include <PelkifZpbCommandCases.hpp>
#include <VornifZpbCommandCases.hpp>

#include <Pelkif.pb.h>
#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using zpb_commands::CommandCase;
using VornCmdsCase = CommandCase<vornif::VornCmds>;
using PelkCmdsCase = CommandCase<pelkif::PelkCmds>;

// One request as the DEALER writes it, and the reply to expect.
struct RawRequest {
    std::string name;
    std::optional<uint32_t> typeHash;
    // Empty: no payload frame at all.
    std::optional<std::string> payload;
    int expectedCode;
    std::optional<std::string> expectedMessage;
    int expectedReturnCase = 0;  // of a completed reply
    std::string expectedResult;
};

// A request the dispatcher refuses: its reply carries `code` and `message`, and no result.
RawRequest refused(std::string name, std::optional<uint32_t> typeHash, std::optional<std::string> payload, int code,
                   std::optional<std::string> message) {
    return {std::move(name), typeHash, std::move(payload), code, std::move(message), 0, std::string()};
}

// A request with its header and whatever `fill` makes of its call; complete or not.
template <typename Case, typename Fill>
std::string requestBytes(Fill fill) {
    typename Case::Request request;
    request.mutable_header();
    fill(*request.mutable_data());
    std::string bytes;
    request.SerializePartialToString(&bytes);
    return bytes;
}

const char* const parsingFailed = "Invalid Request: Request parsing failed";

// The requests each interface answers alike.
template <typename Case>
std::vector<RawRequest> commonRequests() {
    const auto commands = Case::commands();
    const auto requests = Case::requests();
    std::vector<RawRequest> all;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        all.push_back({commands[i].name, Case::typeHash, requests[i].SerializeAsString(), 0, std::nullopt,
                       commands[i].number, commands[i].expected});
    }
    // The type hash may also be left out, or zero.
    RawRequest first = all.front();
    for (const auto& [name, typeHash] : {std::pair<const char*, std::optional<uint32_t>>{"ZeroTypeHash", 0u},
                                         std::pair<const char*, std::optional<uint32_t>>{"NoTypeHash", std::nullopt}}) {
        first.name = name;
        first.typeHash = typeHash;
        all.push_back(first);
    }
    const std::string& firstPayload = *all.front().payload;
    all.push_back(refused("MissingRequestFrame", Case::typeHash, std::nullopt, 4, "missing request frame"));
    all.push_back(refused("ForeignTypeHash", 0x12345678u, firstPayload, 9, "type hash mismatch"));
    all.push_back(refused("RandomBytes", Case::typeHash, std::string("\x0f\xff\x13garbage", 10), 4, parsingFailed));
    all.push_back(refused("EmptyCall", Case::typeHash, requestBytes<Case>([](auto&) {}), 6, std::nullopt));
    return all;
}

// The requests of one interface's own commands that its dispatcher must refuse or keep whole.
template <typename Case>
std::vector<RawRequest> ownRequests();

template <>
std::vector<RawRequest> ownRequests<VornCmdsCase>() {
    const uint32_t hash = VornCmdsCase::typeHash;
    return {
        refused("MissingArgumentField", hash, requestBytes<VornCmdsCase>([](auto& call) { call.mutable_getconfig(); }),
                4, parsingFailed),
        // header {} and data { SetTelTipTiltSource (field 20) { camera (field 1) = 99 } }
        refused("CameraOutOfRange", hash, std::string("\x0a\x00\x12\x05\xa2\x01\x02\x08\x63", 9), 4, parsingFailed),
    };
}

template <>
std::vector<RawRequest> ownRequests<PelkCmdsCase>() {
    const uint32_t hash = PelkCmdsCase::typeHash;
    const auto startGuiding = [](uint32_t gpNumber) {
        return requestBytes<PelkCmdsCase>(
            [gpNumber](auto& call) { call.mutable_startguiding()->set_gp_number(gpNumber); });
    };
    const char* const outOfRange = "Invalid Request: argument gp_number out of range";
    return {
        // The guide probe number travels in 32 bits but the command takes 8: a value that
        // does not fit is refused, never cut to another probe's number.
        {"GpNumber255", hash, startGuiding(255), 0, std::nullopt, 2, "StartGuiding(255)"},
        refused("GpNumber256Refused", hash, startGuiding(256), 4, outOfRange),
        refused("GpNumber300Refused", hash, startGuiding(300), 4, outOfRange),
        refused("MissingGpNumber", hash, requestBytes<PelkCmdsCase>([](auto& call) { call.mutable_startguiding(); }),
                4, parsingFailed),
        // header {} and data { SetMode (5) { mode (1) { controlMode (1) = 99, activeCameraFs (2) = 0 } } }
        refused("ControlModeOutOfRange", hash,
                std::string("\x0a\x00\x12\x08\x2a\x06\x0a\x04\x08\x63\x10\x00", 12), 4, parsingFailed),
    };
}

// The reply to `sent`, in the frames the DEALER received for the request of `sequence`.
template <typename Case>
void expectReply(const RawRequest& sent, int32_t sequence, const std::vector<zmq::message_t>& frames) {
    ASSERT_EQ(frames.size(), 3u);
    dov::kiv::zpb::rr::ZpbHeader replyHeader;
    ASSERT_TRUE(replyHeader.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())));
    EXPECT_EQ(replyHeader.sequence(), sequence);
    typename Case::Reply reply;
    ASSERT_TRUE(reply.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())));
    EXPECT_EQ(static_cast<int>(reply.header().code()), sent.expectedCode);
    EXPECT_EQ(reply.header().has_message(), sent.expectedMessage.has_value());
    if (sent.expectedMessage) {
        EXPECT_EQ(reply.header().message(), *sent.expectedMessage);
    }
    ASSERT_EQ(reply.has_data(), sent.expectedCode == 0);
    if (sent.expectedCode != 0) {
        return;
    }
    const auto& data = reply.data();
    ASSERT_EQ(static_cast<int>(data.reply_case()), sent.expectedReturnCase);
    const auto& out =
        data.GetReflection()->GetMessage(data, data.GetDescriptor()->FindFieldByNumber(sent.expectedReturnCase));
    const auto* retval = out.GetDescriptor()->FindFieldByName("retval");
    const auto* exception = out.GetDescriptor()->FindFieldByName(Case::exceptionField);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(out.GetReflection()->GetString(out, retval), sent.expectedResult);
    EXPECT_FALSE(out.GetReflection()->HasField(out, exception));
}

template <typename Case>
class Dispatcher : public testing::Test {};

using Cases = testing::Types<VornCmdsCase, PelkCmdsCase>;
TYPED_TEST_SUITE(Dispatcher, Cases, zpb_commands::CaseName);

TYPED_TEST(Dispatcher, AnswersEachRequestInItsOwnCaseOrWithItsFailureCode) {
    using Case = TypeParam;
    zpb_commands::Loopback<Case> service(std::make_shared<typename Case::EchoServant>(), true);
    zpb_commands::RawDealer dealer(service.port());
    std::vector<RawRequest> requests = commonRequests<Case>();
    for (auto& own : ownRequests<Case>()) {
        requests.push_back(std::move(own));
    }
    int32_t sequence = 5;
    for (const RawRequest& request : requests) {
        SCOPED_TRACE(request.name);
        ++sequence;
        testing::internal::CaptureStderr();
        dealer.send(std::string("/") + Case::name, sequence, request.typeHash, request.payload);
        const auto frames = dealer.receive();
        // A refused request is answered, not reported by the parser behind the logger's back.
        const std::string stderrText = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stderrText.find("parse"), std::string::npos) << stderrText;
        expectReply<Case>(request, sequence, frames);
    }
}

} // namespace

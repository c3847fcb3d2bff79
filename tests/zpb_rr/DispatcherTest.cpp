// The server's checks of a request, seen from a plain DEALER that writes the frames itself.

#include <Loopback.hpp>
#include <RawDealer.hpp>
#include <VornifZpbCommandCases.hpp>

#include <Vornif.pb.h>
#include <zpb.pb.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using generated::zpb::vornif::VornCmds_Reply;
using generated::zpb::vornif::VornCmds_Request;

// One row of the table: what is sent and what must come back. With code 0 the reply must carry
// data and its ping result is compared with expectedResult; with a nonzero code it must carry no
// data, and expectedResult is not looked at.
struct Request {
    const char* name;
    std::optional<uint32_t> typeHash;
    // Empty: no payload frame at all.
    std::optional<std::string> payload;
    int expectedCode;
    // Without a value the reply header must have no message field at all, which is stricter than
    // an empty text.
    std::optional<std::string> expectedMessage;
    std::string expectedResult;  // of a completed reply
};

// GoogleTest finds this overload by the argument's namespace and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const Request& value, std::ostream* os) { *os << value.name; }

std::string pingRequest() {
    VornCmds_Request request;
    // Calling the mutable accessor is enough to make the submessage present, so an empty header is
    // still written.
    request.mutable_header();
    request.mutable_data()->mutable_ping();
    std::string bytes;
    request.SerializePartialToString(&bytes);
    return bytes;
}

std::string emptyCall() {
    VornCmds_Request request;
    request.mutable_header();
    // Data is present but selects no command. Unlike the malformed requests, which end with code
    // 4, this one is expected to end with 6.
    request.mutable_data();
    std::string bytes;
    request.SerializePartialToString(&bytes);
    return bytes;
}

std::string missingArgument() {
    VornCmds_Request request;
    request.mutable_header();
    request.mutable_data()->mutable_getconfig();
    std::string bytes;
    // The partial form skips the check for required fields, so a getconfig without its argument
    // can be written at all.
    request.SerializePartialToString(&bytes);
    return bytes;
}

std::string cameraOutOfRange() {
    // header {} and data { SetTelTipTiltSource (field 20) { camera (field 1) = 99 } }
    return std::string("\x0a\x00\x12\x05\xa2\x01\x02\x08\x63", 9);
}

class DispatcherChecks : public testing::TestWithParam<Request> {};

TEST_P(DispatcherChecks, AnswerWithTheirCodeAndText) {
    using Case = zpb_commands::CommandCase<vornif::VornCmds>;
    zpb_commands::Loopback<Case> service(std::make_shared<Case::EchoServant>(), true);
    zpb_commands::RawDealer dealer(service.port());
    testing::internal::CaptureStderr();
    dealer.send("/VornCmds", 5, GetParam().typeHash, GetParam().payload);
    const auto frames = dealer.receive();
    // Only noted here and asserted after the capture has ended: a failing ASSERT returns at once
    // and would leave stderr captured for the next case.
    const bool received = !frames.empty();
    // A refused request is answered, not reported by the parser behind the logger's back.
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderrText.find("parse"), std::string::npos) << stderrText;
    ASSERT_TRUE(received);
    // Guards the indexing of frames 1 and 2 below.
    ASSERT_EQ(frames.size(), 3u);
    dov::kiv::zpb::rr::ZpbHeader replyHeader;
    ASSERT_TRUE(replyHeader.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size())));
    EXPECT_EQ(replyHeader.sequence(), 5);
    VornCmds_Reply reply;
    ASSERT_TRUE(reply.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())));
    EXPECT_EQ(static_cast<int>(reply.header().code()), GetParam().expectedCode);
    EXPECT_EQ(reply.header().has_message(), GetParam().expectedMessage.has_value());
    if (GetParam().expectedMessage) {
        EXPECT_EQ(reply.header().message(), *GetParam().expectedMessage);
    }
    EXPECT_EQ(reply.has_data(), GetParam().expectedCode == 0);
    if (GetParam().expectedCode == 0) {
        EXPECT_EQ(reply.data().ping().retval(), GetParam().expectedResult);
    }
}

// ForeignTypeHash sends the same payload as the served pings, so only the hash can cause its code
// 9. A zero hash and an absent one are both served.
INSTANTIATE_TEST_SUITE_P(
    Requests, DispatcherChecks,
    testing::Values(
        Request{"MissingRequestFrame", 0x1c6fc2f3u, std::nullopt, 4, "missing request frame", ""},
        Request{"ForeignTypeHash", 0x12345678u, pingRequest(), 9, "type hash mismatch", ""},
        Request{"RandomBytes", 0x1c6fc2f3u, std::string("\x0f\xff\x13garbage", 10), 4,
                "Invalid Request: Request parsing failed", ""},
        Request{"MissingArgumentField", 0x1c6fc2f3u, missingArgument(), 4, "Invalid Request: Request parsing failed",
                ""},
        Request{"CameraOutOfRange", 0x1c6fc2f3u, cameraOutOfRange(), 4, "Invalid Request: Request parsing failed", ""},
        Request{"EmptyCall", 0x1c6fc2f3u, emptyCall(), 6, std::nullopt, ""},
        Request{"ServiceTypeHash", 0x1c6fc2f3u, pingRequest(), 0, std::nullopt, "Ping()"},
        Request{"ZeroTypeHash", 0u, pingRequest(), 0, std::nullopt, "Ping()"},
        Request{"NoTypeHash", std::nullopt, pingRequest(), 0, std::nullopt, "Ping()"}),
    [](const testing::TestParamInfo<Request>& info) { return std::string(info.param.name); });

} // namespace

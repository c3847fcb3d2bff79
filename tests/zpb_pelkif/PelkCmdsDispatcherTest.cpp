// The PelkCmds server seen from a plain DEALER that writes the frames itself: each command's
// request reaches its own servant method and comes back in its own case of the reply, and
// malformed requests get their failure codes.

#include <Loopback.hpp>
#include <PelkifZpbCommandCases.hpp>
#include <RawDealer.hpp>

#include <Pelkif.pb.h>
#include <zpb.pb.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using generated::zpb::pelkif::PelkCmds_Call;
using generated::zpb::pelkif::PelkCmds_Reply;
using generated::zpb::pelkif::PelkCmds_Request;
using generated::zpb::pelkif::PelkCmds_Return;

// The client test expects the same number in the requests it reads. ForeignTypeHash is the one
// case here that sends another.
constexpr uint32_t pelkCmdsHash = 0xeb759d6bu;

// Touching the header and the data makes both present even if fill does nothing; that is how
// EmptyCall sends a call with no command chosen. The partial serialisation lets MissingGpNumber
// leave out a required field, which the normal one would report as an error.
std::string requestBytes(const std::function<void(PelkCmds_Call&)>& fill) {
    PelkCmds_Request request;
    request.mutable_header();
    fill(*request.mutable_data());
    std::string bytes;
    request.SerializePartialToString(&bytes);
    return bytes;
}

// A command without argument, chosen by its case number.
std::string plainCommand(int k) {
    // Asking reflection for a mutable message creates it, and that alone selects the command, as
    // these have no fields to set. So 12 selects GetConfig, with no need for a function per
    // command.
    return requestBytes([k](PelkCmds_Call& call) {
        call.GetReflection()->MutableMessage(&call, PelkCmds_Call::descriptor()->FindFieldByNumber(k));
    });
}

// Takes 32 bits like the field on the wire, so that the table can send numbers too large for the
// command.
std::string startGuiding(uint32_t gpNumber) {
    return requestBytes([gpNumber](PelkCmds_Call& call) { call.mutable_startguiding()->set_gp_number(gpNumber); });
}

// One request with the answer it must get. A refused request has 0 as its return case and an empty
// result, and neither is looked at, because the test ends once it has seen that the reply carries
// no data.
struct Case {
    const char* name;
    uint32_t typeHash;
    std::string payload;
    int expectedCode;
    // An empty optional means that the header must have no message at all, which is stricter than
    // an empty text.
    std::optional<std::string> expectedMessage;
    int expectedReturnCase;  // of a completed reply
    std::string expectedResult;
};

void PrintTo(const Case& value, std::ostream* os) { *os << value.name; }

// The probe numbers sit around the limit of 8 bits: 255 is the largest that fits, while cutting
// 256 and 300 to 8 bits would give 0 and 44, which look like valid probes. The raw bytes of
// ControlModeOutOfRange need their length of 12, since a literal without it would end at its first
// zero byte, after one byte.
std::vector<Case> cases() {
    std::vector<Case> all{
        {"Handover", pelkCmdsHash, plainCommand(1), 0, std::nullopt, 1, "Handover()"},
        {"StartGuiding", pelkCmdsHash, startGuiding(3), 0, std::nullopt, 2, "StartGuiding(3)"},
        {"SetCRef", pelkCmdsHash,
         requestBytes([](PelkCmds_Call& call) {
             // Four different values, so that two fields swapped on the way to the servant would
             // change the text that comes back.
             auto* ref = call.mutable_setcref()->mutable_ref();
             ref->set_refposx(7);
             ref->set_refposy(8);
             ref->set_centboxwidth(9);
             ref->set_centboxheight(10);
         }),
         0, std::nullopt, 3, "SetCRef(7/8/9/10)"},
        {"SetCOpt", pelkCmdsHash,
         requestBytes([](PelkCmds_Call& call) {
             auto* opt = call.mutable_setcopt()->mutable_opt();
             opt->set_options(5);
             // The expected text has 1.500000, with the six decimals that std::to_string gives a
             // floating-point number.
             opt->set_threshold(1.5f);
             opt->set_numbrightestpixels(6);
         }),
         0, std::nullopt, 4, "SetCOpt(5/1.500000/6)"},
        {"SetMode", pelkCmdsHash,
         requestBytes([](PelkCmds_Call& call) {
             // The numbers are cast because the echoed text shows enumerators by number: 1 and 2
             // come back as "1/2".
             auto* mode = call.mutable_setmode()->mutable_mode();
             mode->set_controlmode(static_cast<generated::zpb::vorntypes::CtrlMode>(1));
             mode->set_activecamerafs(static_cast<generated::zpb::vorntypes::Camera>(2));
         }),
         0, std::nullopt, 5, "SetMode(1/2)"},
        {"GetCRef", pelkCmdsHash, plainCommand(6), 0, std::nullopt, 6, "GetCRef()"},
        {"GetCOpt", pelkCmdsHash, plainCommand(7), 0, std::nullopt, 7, "GetCOpt()"},
        {"GetControlMode", pelkCmdsHash, plainCommand(8), 0, std::nullopt, 8, "GetControlMode()"},
        {"GetActiveCameraFs", pelkCmdsHash, plainCommand(9), 0, std::nullopt, 9, "GetActiveCameraFs()"},
        {"EnableGPCentering", pelkCmdsHash, plainCommand(10), 0, std::nullopt, 10, "EnableGPCentering()"},
        {"DisableGPCentering", pelkCmdsHash, plainCommand(11), 0, std::nullopt, 11, "DisableGPCentering()"},
        {"GetConfig", pelkCmdsHash, plainCommand(12), 0, std::nullopt, 12, "GetConfig()"},
        // The guide probe number travels in 32 bits but the command takes 8: a value that
        // does not fit is refused, never cut to another probe's number.
        {"GpNumber255", pelkCmdsHash, startGuiding(255), 0, std::nullopt, 2, "StartGuiding(255)"},
        {"GpNumber256Refused", pelkCmdsHash, startGuiding(256), 4, "Invalid Request: argument gp_number out of range",
         0, ""},
        {"GpNumber300Refused", pelkCmdsHash, startGuiding(300), 4, "Invalid Request: argument gp_number out of range",
         0, ""},
        {"ForeignTypeHash", 0x1c6fc2f3u, plainCommand(12), 9, "type hash mismatch", 0, ""},
        {"EmptyCall", pelkCmdsHash, requestBytes([](PelkCmds_Call&) {}), 6, std::nullopt, 0, ""},
        {"MissingGpNumber", pelkCmdsHash, requestBytes([](PelkCmds_Call& call) { call.mutable_startguiding(); }), 4,
         "Invalid Request: Request parsing failed", 0, ""},
        // header {} and data { SetMode (5) { mode (1) { controlMode (1) = 99, activeCameraFs (2) = 0 } } }
        {"ControlModeOutOfRange", pelkCmdsHash, std::string("\x0a\x00\x12\x08\x2a\x06\x0a\x04\x08\x63\x10\x00", 12), 4,
         "Invalid Request: Request parsing failed", 0, ""},
    };
    return all;
}

class PelkDispatcher : public testing::TestWithParam<Case> {};

// Sends one request over a real socket to a running service and takes the reply apart: first the
// code and message, then for a completed call the case that was set and its text.
TEST_P(PelkDispatcher, AnswersEachRequestInItsOwnCaseOrWithItsFailureCode) {
    using PelkCmdsCase = zpb_commands::CommandCase<pelkif::PelkCmds>;
    zpb_commands::Loopback<PelkCmdsCase> service(std::make_shared<PelkCmdsCase::EchoServant>(), true);
    zpb_commands::RawDealer dealer(service.port());
    dealer.send("/PelkCmds", 11, GetParam().typeHash, GetParam().payload);
    const auto frames = dealer.receive();
    // Stops here if the count is wrong, as the reply is read from the third frame.
    ASSERT_EQ(frames.size(), 3u);
    PelkCmds_Reply reply;
    ASSERT_TRUE(reply.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size())));
    EXPECT_EQ(static_cast<int>(reply.header().code()), GetParam().expectedCode);
    EXPECT_EQ(reply.header().has_message(), GetParam().expectedMessage.has_value());
    if (GetParam().expectedMessage) {
        EXPECT_EQ(reply.header().message(), *GetParam().expectedMessage);
    }
    // Data must be present exactly when the code is 0. A refused request with data would be an
    // error too, not just a completed one without.
    ASSERT_EQ(reply.has_data(), GetParam().expectedCode == 0);
    if (GetParam().expectedCode != 0) {
        return;
    }
    const PelkCmds_Return& data = reply.data();
    // Checked before the lookup below, which uses the number to find the field: the reply must use
    // the case of the command that was sent.
    ASSERT_EQ(static_cast<int>(data.reply_case()), GetParam().expectedReturnCase);
    // Reflection reads the chosen case by number, so one test body serves all twelve commands,
    // although each has its own message type.
    const auto& out = data.GetReflection()->GetMessage(
        data, PelkCmds_Return::descriptor()->FindFieldByNumber(GetParam().expectedReturnCase));
    // Looked up by name, which relies on each command's return message naming its two fields
    // alike.
    const auto* retval = out.GetDescriptor()->FindFieldByName("retval");
    const auto* exception = out.GetDescriptor()->FindFieldByName("exPelkException");
    EXPECT_EQ(out.GetReflection()->GetString(out, retval), GetParam().expectedResult);
    EXPECT_FALSE(out.GetReflection()->HasField(out, exception));
}

// The table is built once during registration, and the names in it become the test names, so each
// must be unique.
INSTANTIATE_TEST_SUITE_P(Requests, PelkDispatcher, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace

// The receivers of requests, replies and samples accept only complete messages: a required
// field missing anywhere in the tree rejects the whole message, while everything that was read
// but not understood is kept and written back.
#include "wire_bytes.hpp"

#include "Pelkif.pb.h"
#include "Vornif.pb.h"
#include "Vorntypes.pb.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

namespace {

using vorn::prototest::fromHex;
using vorn::prototest::newMessage;
using vorn::prototest::toHex;
namespace vt = generated::zpb::vorntypes;
namespace vi = generated::zpb::vornif;
namespace pk = generated::zpb::pelkif;

// Feeds hand-written wire bytes to the generated proto2 messages and compares what is accepted,
// kept and written back. A table of cases drives two parameterized tests: the first parses
// strictly, so a missing required field is a failure, and the second parses the same bytes
// partially to look at their completeness and their new encoding. The tests after them use the
// generated classes directly for what the table cannot show: which oneof member is set, what the
// unknown fields hold, and how required fields deep in a tree decide the result.
struct StrictCase {
    const char* name;
    const char* type;
    std::string input;
    bool complete;
    // The encoding after a partial parse; empty when it is the input again.
    std::string rewritten;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// StrictCase; a failing case is then printed by its name.
void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

// 1.0 as it travels on the wire: the IEEE 754 bits 3ff0000000000000 with the lowest byte first.
// Both strings must stay above kStrictCases, which concatenates them during static initialization,
// in order of definition.
const std::string kOneDouble = "00 00 00 00 00 00 f0 3f";
const std::string kTwoDouble = "00 00 00 00 00 00 00 40";

// A tag is the field number times 8 plus the wire type, so 08 is field 1 as a varint and 11 is
// field 2 as eight bytes. Known fields are written first, in field order, and unknown ones after
// them. In LaterInvalidCameraKeepsEarlierOne, 08 01 sets the camera, 08 63 holds 99, which is no
// Camera and goes to the unknown fields, and 10 00 sets field 2; the output is therefore 08 01 10
// 00 08 63. Names become test names, so they must be unique and free of blanks and punctuation.
const StrictCase kStrictCases[] = {
    {"ExceptionNeedsDesc", "generated.zpb.vornif.VornException", "", false, ""},
    {"ResultNeedsNeitherField", "generated.zpb.vornif.VornCmds_Ping_Out", "", true, ""},
    {"ResultWithExceptionNeedsDesc", "generated.zpb.vornif.VornCmds_Ping_Out", "12 00", false, ""},
    {"CameraOutOfRangeIsUnknownField", "generated.zpb.vornif.StartGuidingArgs", "08 09 10 01",
     false, "10 01 08 09"},
    {"LaterInvalidCameraKeepsEarlierOne", "generated.zpb.vornif.StartGuidingArgs",
     "08 01 08 63 10 00", true, "08 01 10 00 08 63"},
    {"LastInjectionPoint", "generated.zpb.vornif.InjectDisturbanceArgs", "08 04 11 " + kOneDouble,
     true, ""},
    {"InjectionPointOutOfRange", "generated.zpb.vornif.InjectDisturbanceArgs",
     "08 05 11 " + kOneDouble, false, "11 " + kOneDouble + " 08 05"},
    {"LastRecordingPoint", "generated.zpb.vornif.RecordTelemArgs",
     "08 05 11 " + kOneDouble + " 19 " + kTwoDouble, true, ""},
    {"RecordingPointOutOfRange", "generated.zpb.vornif.RecordTelemArgs",
     "08 06 11 " + kOneDouble + " 19 " + kTwoDouble, false,
     "11 " + kOneDouble + " 19 " + kTwoDouble + " 08 06"},
    {"BlockArgsNeedsNoValues", "generated.zpb.vornif.BlockArgs", "0a 01 62", true, ""},
    {"TipTiltCameraOutOfRange", "generated.zpb.vornif.VornCmds_SetTelTipTiltSource_In", "08 09",
     false, ""},
    {"TipTiltLastCamera", "generated.zpb.vornif.VornCmds_SetTelTipTiltSource_In", "08 08", true, ""},
    {"TipTiltInvalidAfterValid", "generated.zpb.vornif.VornCmds_SetTelTipTiltSource_In",
     "08 05 08 63", true, ""},
    {"DoubleArgumentWithWrongWireType",
     "generated.zpb.vornif.VornCmds_StopDisturbanceInjection_In", "0d 00 00 00 00", false, ""},
    {"EmptyArgumentKeepsRecordsInOrder", "generated.zpb.vornif.VornCmds_Ping_In",
     "12 01 61 08 01", true, ""},
    {"RequestWithoutHeader", "generated.zpb.vornif.VornCmds_Request", "12 00", false, ""},
    {"RequestWithoutData", "generated.zpb.vornif.VornCmds_Request", "0a 00", false, ""},
    {"RequestWithEmptyCall", "generated.zpb.vornif.VornCmds_Request", "0a 00 12 00", true, ""},
    {"RequestArgumentWithoutItsField", "generated.zpb.vornif.VornCmds_Request",
     "0a 00 12 02 32 00", false, ""},
    {"RequestWithIncompleteVorntypesArgument", "generated.zpb.vornif.VornCmds_Request",
     "0a 00 12 0e 0a 0c 0a 0a 0d 01 00 00 00 1d 0a 00 00 00", false, ""},
    {"RequestWithInvalidCameraDeepInside", "generated.zpb.vornif.VornCmds_Request",
     "0a 00 12 08 62 06 0a 04 08 09 10 01", false, "0a 00 12 08 62 06 0a 04 10 01 08 09"},
    {"CallLaterMemberWins", "generated.zpb.vornif.VornCmds_Call", "0a 00 3a 00", true, "3a 00"},
    {"CallLaterIncompleteMemberWins", "generated.zpb.vornif.VornCmds_Call", "3a 00 0a 00", false,
     "0a 00"},
    {"CallUnknownMember", "generated.zpb.vornif.VornCmds_Call", "fa 01 00", true, ""},
    {"CallUnknownMemberAfterKnownOne", "generated.zpb.vornif.VornCmds_Call", "3a 00 fa 01 00",
     true, ""},
    {"CallMemberWithWrongWireType", "generated.zpb.vornif.VornCmds_Call", "38 00", true, ""},
    {"ReplyWithoutHeader", "generated.zpb.vornif.VornCmds_Reply", "12 00", false, ""},
    {"ReplyWithoutData", "generated.zpb.vornif.VornCmds_Reply", "0a 02 08 00", true, ""},
    {"ReplyHeaderWithoutCode", "generated.zpb.vornif.VornCmds_Reply", "0a 00 12 00", false, ""},
    {"ReplyWithExceptionWithoutDesc", "generated.zpb.vornif.VornCmds_Reply",
     "0a 02 08 00 12 04 3a 02 12 00", false, ""},
    {"ReturnLaterMemberWins", "generated.zpb.vornif.VornCmds_Return", "0a 00 3a 00", true,
     "3a 00"},
    {"ReturnUnknownMember", "generated.zpb.vornif.VornCmds_Return", "fa 01 00", true, ""},
    {"ResultRetvalWithWrongWireType", "generated.zpb.vornif.VornCmds_Ping_Out", "08 05", true, ""},
    {"ResultUnknownFieldWrittenLast", "generated.zpb.vornif.VornCmds_Ping_Out",
     "1a 01 61 0a 01 62", true, "0a 01 62 1a 01 61"},
    {"TelFunctionKeepsAOFunctionFields", "generated.zpb.vornif.TelFunction",
     "0a 01 6e 10 01 18 00 22 01 73 2a 01 6d 32 01 74 3a 01 73 42 01 74", true, ""},
    {"AOFunctionFromTelFunctionLacksOwnFields", "generated.zpb.vornif.AOFunction",
     "0a 01 6e 10 01 18 00 22 01 73 2a 01 6d 32 01 74", false, ""},
    {"VornModeCameraOutOfRange", "generated.zpb.vorntypes.VornMode", "08 00 10 09", false, ""},
    {"RefPosUnknownFieldSurvives", "generated.zpb.vorntypes.RefPos",
     "0d 01 00 00 00 15 02 00 00 00 1d 03 00 00 00 25 04 00 00 00 98 06 01", true, ""},
    {"PelkRequestWithoutHeader", "generated.zpb.pelkif.PelkCmds_Request", "12 02 62 00", false, ""},
    {"PelkSetCRefWithoutRef", "generated.zpb.pelkif.PelkCmds_Request", "0a 00 12 02 1a 00",
     false, ""},
    {"PelkRequestWithEmptyCall", "generated.zpb.pelkif.PelkCmds_Request", "0a 00 12 00", true, ""},
    {"PelkSetModeControlModeOutOfRange", "generated.zpb.pelkif.PelkCmds_Request",
     "0a 00 12 08 2a 06 0a 04 08 06 10 00", false, "0a 00 12 08 2a 06 0a 04 10 00 08 06"},
    {"PelkCallLaterMemberWins", "generated.zpb.pelkif.PelkCmds_Call", "1a 00 32 00", true,
     "32 00"},
    {"PelkCallLaterIncompleteMemberWins", "generated.zpb.pelkif.PelkCmds_Call", "32 00 1a 00",
     false, "1a 00"},
    {"PelkCallUnknownMember", "generated.zpb.pelkif.PelkCmds_Call", "6a 00", true, ""},
    {"PelkCallMemberWithWrongWireType", "generated.zpb.pelkif.PelkCmds_Call", "18 01", true, ""},
    {"PelkExceptionCodeAsVarint", "generated.zpb.pelkif.PelkException", "0a 01 61 10 01", false, ""},
    {"PelkReplyWithExceptionWithoutCode", "generated.zpb.pelkif.PelkCmds_Reply",
     "0a 02 08 00 12 07 0a 05 12 03 0a 01 61", false, ""},
    {"VornOutputDataMissingFlag", "generated.zpb.pelkif.VornOutputData",
     "38 00 40 00 48 00 50 00 58 00", false, ""},
    {"VornOutputDataAllFlags", "generated.zpb.pelkif.VornOutputData",
     "38 00 40 00 48 00 50 00 58 00 60 00", true, ""},
};

class StrictParse : public testing::TestWithParam<StrictCase> {};

TEST_P(StrictParse, AcceptsOnlyCompleteMessages)
{
    // The strict parse logs an error for missing required fields; the silencer holds it back until
    // the end of the scope.
    const google::protobuf::LogSilencer quiet;
    auto message = newMessage(GetParam().type);
    // False can mean malformed bytes or a missing field; the partial parse in the next test tells
    // them apart, since it must succeed for the same input.
    EXPECT_EQ(message->ParseFromString(fromHex(GetParam().input)), GetParam().complete);
}

TEST_P(StrictParse, PartialParseKeepsWhatItReadAndWritesItBack)
{
    auto message = newMessage(GetParam().type);
    ASSERT_TRUE(message->ParsePartialFromString(fromHex(GetParam().input)));
    EXPECT_EQ(message->IsInitialized(), GetParam().complete);
    // An input that is rewritten to nothing cannot be expressed, because an empty string selects
    // the input itself.
    const std::string& expected =
        GetParam().rewritten.empty() ? GetParam().input : GetParam().rewritten;
    // Passing the expected text through fromHex and toHex gives both sides the same spacing and
    // letter case, and a mismatch is shown as hex.
    EXPECT_EQ(toHex(message->SerializePartialAsString()), toHex(fromHex(expected)));
}

INSTANTIATE_TEST_SUITE_P(ModuleSchemas, StrictParse, testing::ValuesIn(kStrictCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StrictParse, RejectsMalformedInput)
{
    const google::protobuf::LogSilencer quiet;
    vi::VornCmds_Request request;
    // Field 1 announces five bytes, but one follows.
    EXPECT_FALSE(request.ParsePartialFromString(fromHex("0a 05 00")));
    // After two empty fields the last 00 is read as a tag, and field number 0 is not allowed.
    EXPECT_FALSE(request.ParsePartialFromString(fromHex("0a 00 12 00 00")));
    vi::VornCmds_Reply reply;
    // The header is complete; inside the three data bytes field 7 announces two bytes and finds
    // one, so an error in a nested message fails the outer one.
    EXPECT_FALSE(reply.ParsePartialFromString(fromHex("0a 02 08 00 12 03 3a 02 0a")));
}

TEST(Oneof, LaterMemberWinsAndEarlierIsDiscarded)
{
    vi::VornCmds_Call call;
    // Tags 0a and 3a are fields 1 and 7 of the same oneof, so reading the second clears the first.
    ASSERT_TRUE(call.ParseFromString(fromHex("0a 00 3a 00")));
    EXPECT_EQ(call.request_case(), vi::VornCmds_Call::kPing);
    EXPECT_FALSE(call.has_setcopt());

    vi::VornCmds_Return ret;
    // The first member carries a field 1 of its own, which must not show up as the retval of the
    // ping that replaces it.
    ASSERT_TRUE(ret.ParseFromString(fromHex("0a 02 0a 00 3a 00")));
    EXPECT_EQ(ret.reply_case(), vi::VornCmds_Return::kPing);
    EXPECT_FALSE(ret.ping().has_retval());

    pk::PelkCmds_Call pelkCall;
    ASSERT_TRUE(pelkCall.ParseFromString(fromHex("1a 00 32 00")));
    EXPECT_EQ(pelkCall.request_case(), pk::PelkCmds_Call::kGetCRef);
}

TEST(Oneof, UnknownMemberGivesCaseZeroAndIsKept)
{
    vi::VornCmds_Call call;
    // The tag takes two bytes: fa 01 is 0x7a + 128 = 250 = 31 * 8 + 2, so field 31 with a length,
    // here zero. The strict parse accepts it because a oneof with no member set is not a missing
    // required field.
    ASSERT_TRUE(call.ParseFromString(fromHex("fa 01 00")));
    EXPECT_EQ(call.request_case(), vi::VornCmds_Call::REQUEST_NOT_SET);
    EXPECT_EQ(call.GetReflection()->GetUnknownFields(call).field(0).number(), 31);

    vi::VornCmds_Return ret;
    ASSERT_TRUE(ret.ParseFromString(fromHex("fa 01 00")));
    EXPECT_EQ(ret.reply_case(), vi::VornCmds_Return::REPLY_NOT_SET);

    pk::PelkCmds_Call pelkCall;
    // 6a is 106 = 13 * 8 + 2, so field 13 with length zero.
    ASSERT_TRUE(pelkCall.ParseFromString(fromHex("6a 00")));
    EXPECT_EQ(pelkCall.request_case(), pk::PelkCmds_Call::REQUEST_NOT_SET);
}

TEST(Enumerations, OutOfRangeValueStaysUnknownWithItsFullNumber)
{
    vi::StartGuidingArgs args;
    // The varint 89 80 80 80 10 gives 9 from its first byte and 16 << 28 = 2^32 from its last. 10
    // 01 then sets force, which shows that parsing goes on after the rejected value. The parse is
    // partial because the camera stays unset.
    ASSERT_TRUE(args.ParsePartialFromString(fromHex("08 89 80 80 80 10 10 01")));
    EXPECT_FALSE(args.has_camera());
    EXPECT_TRUE(args.force());
    const auto& unknown = args.GetReflection()->GetUnknownFields(args);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    // Cut to 32 bits the value would be 9; the unknown field keeps all 64 bits, so the sender's
    // number can be written back unchanged.
    EXPECT_EQ(unknown.field(0).varint(), (uint64_t{1} << 32) + 9);
}

TEST(Enumerations, ValidityFollowsTheEnumerators)
{
    // The pairs sit on the upper border of each enumeration. A changed range also moves the
    // matching cases in kStrictCases, such as 08 04 and 08 05 for the injection point.
    EXPECT_TRUE(vi::DisturbanceInjectionInterface_IsValid(4));
    EXPECT_FALSE(vi::DisturbanceInjectionInterface_IsValid(5));
    EXPECT_TRUE(vi::TelemExtractionInterface_IsValid(5));
    EXPECT_FALSE(vi::TelemExtractionInterface_IsValid(6));
    EXPECT_TRUE(vt::Camera_IsValid(8));
    EXPECT_FALSE(vt::Camera_IsValid(9));
    EXPECT_FALSE(vt::Camera_IsValid(-1));
    EXPECT_TRUE(vt::CtrlMode_IsValid(5));
    EXPECT_FALSE(vt::CtrlMode_IsValid(6));
    EXPECT_TRUE(vt::TelescopeSystem_IsValid(14));
    EXPECT_FALSE(vt::TelescopeSystem_IsValid(15));
    EXPECT_TRUE(vt::DataFlow_IsValid(3));
    EXPECT_FALSE(vt::DataFlow_IsValid(4));
}

// Sets enough for a TelFunction to be complete; empty strings and false count as set, because
// presence is tracked apart from the value.
void fillTelFunction(vi::TelFunction& f)
{
    f.set_name("guiding");
    f.set_active(true);
    f.set_enabled(false);
    f.set_status("ok");
    f.set_message("");
    f.set_message_time("");
}

void fillStatus(vi::VornStatusTel& status)
{
    status.set_quality(true);
    status.set_sim(false);
    status.set_status("ok");
    fillTelFunction(*status.mutable_tel_guiding());
    fillTelFunction(*status.mutable_gp_centering());
    fillTelFunction(*status.mutable_m1_offload());
    // The ao member has a source and a last switch time beyond the six common fields and is not a
    // TelFunction, so fillTelFunction cannot fill it.
    auto* ao = status.mutable_ao();
    ao->set_name("ao");
    ao->set_active(true);
    ao->set_enabled(true);
    ao->set_status("ok");
    ao->set_message("");
    ao->set_message_time("");
    ao->set_source("src");
    ao->set_last_switch_time("now");
}

TEST(DeepRequiredFields, StatusWithIncompleteNestedFunctionIsRejected)
{
    vi::VornStatusTel status;
    fillStatus(status);
    ASSERT_TRUE(status.IsInitialized());
    status.mutable_ao()->clear_last_switch_time();
    EXPECT_FALSE(status.IsInitialized());

    const std::string bytes = status.SerializePartialAsString();
    vi::VornStatusTel received;
    {
        const google::protobuf::LogSilencer quiet;
        EXPECT_FALSE(received.ParseFromString(bytes));
    }
    // Parsing clears the message first, so nothing left from the failed attempt can satisfy the
    // checks below.
    ASSERT_TRUE(received.ParsePartialFromString(bytes));
    EXPECT_EQ(received.ao().source(), "src");
    EXPECT_EQ(received.tel_guiding().name(), "guiding");
}

TEST(DeepRequiredFields, NetworkStreamCompletedByMergeKeepsItsOtherValues)
{
    vi::VornNetworkPerformanceTel network;
    network.set_quality(true);
    network.set_sim(false);
    const auto* descriptor = network.GetDescriptor();
    // Starts past quality and sim, taken to be the first two: the index counts declarations, not
    // field numbers. The loop relies on each later field being a NetworkStreamStats, since
    // MutableMessage needs a message field and the cast is unchecked.
    for (int i = 2; i < descriptor->field_count(); ++i) {
        auto* stream = static_cast<vi::NetworkStreamStats*>(
            network.GetReflection()->MutableMessage(&network, descriptor->field(i)));
        stream->set_data_transit(true);
        stream->set_valid_packets(7);
        stream->set_invalid_packets(1);
        stream->set_period(0.25f);
    }
    network.mutable_wx_sim_input_stream()->clear_period();
    EXPECT_FALSE(network.IsInitialized());

    vi::VornNetworkPerformanceTel periodOnly;
    periodOnly.mutable_wx_sim_input_stream()->set_period(1.0f);
    // Merging copies just the fields set in the source, going down into nested messages, so period
    // is filled in while the counters set above stay.
    network.MergeFrom(periodOnly);
    EXPECT_TRUE(network.IsInitialized());
    EXPECT_EQ(network.wx_sim_input_stream().valid_packets(), 7u);
    EXPECT_EQ(network.wx_sim_input_stream().period(), 1.0f);
}

TEST(DeepRequiredFields, IncompleteArrayElementOfVorntypesIsRejected)
{
    vt::SimCentErrors errors;
    for (auto* e : {errors.mutable_img_gp1_err(), errors.mutable_img_gp2_err(),
                    errors.mutable_img_gp3_err(), errors.mutable_img_pds_err()}) {
        e->set_x_err_in_pixels(0);
        e->set_y_err_in_pixels(0);
        e->set_flux(0);
        e->set_readout_err(false);
    }
    *errors.add_wfs_pds_err() = errors.img_gp1_err();
    ASSERT_TRUE(errors.IsInitialized());
    errors.mutable_wfs_pds_err(0)->clear_readout_err();

    const google::protobuf::LogSilencer quiet;
    vt::SimCentErrors received;
    EXPECT_FALSE(received.ParseFromString(errors.SerializePartialAsString()));
    // An empty repeated field is complete, so the second rejection comes from the cleared
    // img_pds_err alone.
    errors.clear_wfs_pds_err();
    errors.clear_img_pds_err();
    EXPECT_FALSE(received.ParseFromString(errors.SerializePartialAsString()));
}

}  // namespace

// Every message of the three module schemas has a fixed wire form that peers written against
// the same descriptions rely on. Each case builds a message through the generated accessors,
// checks its encoding byte for byte and decodes the bytes back into the same values.
#include "wire_bytes.hpp"

#include "Pelkif.pb.h"
#include "Vornif.pb.h"
#include "Vorntypes.pb.h"
#include "zpb.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using vorn::prototest::fromHex;
using vorn::prototest::toHex;
namespace vt = generated::zpb::vorntypes;
namespace vi = generated::zpb::vornif;
namespace pk = generated::zpb::pelkif;

using Builder = std::function<std::unique_ptr<Message>()>;

// Wraps a fill function into a Builder that makes a new message on each call, so no test sees
// another's changes. T must be written out at the call: it cannot be deduced from a lambda, and it
// also fixes the type of the lambda's auto parameter.
template <typename T>
Builder build(std::function<void(T&)> fill)
{
    return [fill] {
        auto message = std::make_unique<T>();
        fill(*message);
        return std::unique_ptr<Message>(std::move(message));
    };
}

// Four different values, so that two swapped fields would change the bytes. kRefPosBytes is the
// encoding of exactly these values, and both have to change together.
void fillRefPos(vt::RefPos& ref)
{
    ref.set_refposx(1);
    ref.set_refposy(2);
    ref.set_centboxwidth(3);
    ref.set_centboxheight(4);
}

// The encoding is three records of five bytes, a key and four value bytes each. This gives the
// length 0f (15) in the SetCOpt case.
void fillCentOpt(vt::CentOpt& opt)
{
    opt.set_options(1);
    opt.set_threshold(0.5f);
    opt.set_numbrightestpixels(10);
}

// The keys 0d, 15, 1d and 25 are fields 1 to 4 with wire type 5, each followed by four
// little-endian bytes. That makes 4 * 5 = 20 bytes, the length 14 in hex that PelkSetCRefRequest
// puts in front of them.
const char* const kRefPosBytes = "0d 01 00 00 00 15 02 00 00 00 1d 03 00 00 00 25 04 00 00 00";

// One message with its expected encoding, written as hex text. The name also becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct GoldenCase {
    const char* name;
    Builder build;
    std::string bytes;
};

// GoogleTest finds this overload by argument type, so it must stay in the namespace of GoldenCase.
// Without it a failing case would be printed as raw object bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// How to read the bytes: a key is field number * 8 + wire type, where type 0 is a varint, 1 is
// eight bytes, 2 is a length followed by that many bytes, and 5 is four bytes. So 08 is field 1 as
// a varint and 12 is field 2 with a length. Fields come out in number order, whatever order the
// setters ran in.
const GoldenCase kGoldenCases[] = {
    // Argument structures and the exception.
    {"VornExceptionWithEmptyDesc", build<vi::VornException>([](auto& m) { m.set_desc(""); }),
     "0a 00"},
    {"StartGuidingArgs", build<vi::StartGuidingArgs>([](auto& m) {
         m.set_camera(vt::IMG_GP1);
         m.set_force(true);
     }),
     "08 01 10 01"},
    {"BlockArgsFiveValuesOnePackedRun", build<vi::BlockArgs>([](auto& m) {
         // The packed array has one key for all values: 12, then the length 14 in hex, which is 5
         // values * 4 bytes = 20.
         m.set_blockname("sw");
         for (uint32_t v = 1; v <= 5; ++v) {
             m.add_values(v);
         }
     }),
     "0a 02 73 77 12 14 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00"},
    {"BlockArgsWithoutValues", build<vi::BlockArgs>([](auto& m) { m.set_blockname("b"); }),
     "0a 01 62"},
    {"ApplyParamsArgs", build<vi::ApplyParamsArgs>([](auto& m) {
         m.set_target("t");
         // A field that was set is written even when it holds false, hence 10 00. Leaving the
         // setter out would drop both bytes.
         m.set_reset(false);
     }),
     "0a 01 74 10 00"},
    {"InjectDisturbanceArgsEnumerationFirst", build<vi::InjectDisturbanceArgs>([](auto& m) {
         // The time is set first but is field 2, so the enumeration in field 1 leads with 08 04.
         // The time follows as key 11 and the eight little-endian bytes of 1.5.
         m.set_starttimetai(1.5);
         m.set_injectionpoint(vi::DIST_M4);
     }),
     "08 04 11 00 00 00 00 00 00 f8 3f"},
    {"RecordTelemArgs", build<vi::RecordTelemArgs>([](auto& m) {
         m.set_recordingpoint(vi::TELEM_M4);
         m.set_starttimetai(1.0);
         m.set_endtimetai(2.0);
     }),
     "08 05 11 00 00 00 00 00 00 f0 3f 19 00 00 00 00 00 00 00 40"},

    // Telemetry.
    {"NetworkStreamStatsWritesPresentZero", build<vi::NetworkStreamStats>([](auto& m) {
         m.set_data_transit(true);
         m.set_valid_packets(10);
         // The zero count still takes five bytes, 1d and four zeros. A stream with its four fields
         // set is therefore 2 + 5 + 5 + 5 = 17 bytes, whatever the values.
         m.set_invalid_packets(0);
         m.set_period(0.5f);
     }),
     "08 01 15 0a 00 00 00 1d 00 00 00 00 25 00 00 00 3f"},
    {"VornPerformanceControlPackedArray", build<vi::VornPerformanceControl>([](auto& m) {
         m.set_quality(true);
         m.set_sim(false);
         m.set_gp_centering_valid(true);
         // Field 4 is a single record: key 22, length 08, then the two floats.
         m.add_gp_centering_gp1(1.0f);
         m.add_gp_centering_gp1(2.0f);
     }),
     "08 01 10 00 18 01 22 08 00 00 80 3f 00 00 00 40"},
    {"AOFunctionOwnFieldsFollowTelFunctionFields", build<vi::AOFunction>([](auto& m) {
         // The keys 0a and 32 are fields 1 and 6; source and last_switch_time follow as 3a and 42,
         // fields 7 and 8. A change to these numbers would break peers even if all names stayed
         // the same.
         m.set_name("n");
         m.set_message_time("m");
         m.set_source("s");
         m.set_last_switch_time("t");
     }),
     "0a 01 6e 32 01 6d 3a 01 73 42 01 74"},
    {"StatusTelSubMessage", build<vi::VornStatusTel>([](auto& m) {
         m.set_sim(true);
         m.mutable_gp_centering()->set_active(true);
     }),
     "10 01 2a 02 10 01"},
    {"NetworkPerformanceTelTwoByteKey", build<vi::VornNetworkPerformanceTel>([](auto& m) {
         // Field 16 is the first whose key needs two bytes: 16 * 8 + 2 = 130, as a varint 82 01.
         // The same key appears for EnableGPCentering.
         m.mutable_pfs_input_stream()->set_data_transit(true);
     }),
     "82 01 02 08 01"},

    // Command arguments.
    {"PingArgumentIsEmpty", build<vi::VornCmds_Ping_In>([](auto&) {}), ""},
    {"StopDisturbanceInjectionZeroTime",
     build<vi::VornCmds_StopDisturbanceInjection_In>([](auto& m) { m.set_timetai(0.0); }),
     "09 00 00 00 00 00 00 00 00"},
    {"GetConfigEmptyKey", build<vi::VornCmds_GetConfig_In>([](auto& m) { m.set_key(""); }),
     "0a 00"},
    {"GetConfigKey", build<vi::VornCmds_GetConfig_In>([](auto& m) { m.set_key("abc"); }),
     "0a 03 61 62 63"},
    {"SetTelTipTiltSource",
     build<vi::VornCmds_SetTelTipTiltSource_In>([](auto& m) { m.set_camera(vt::WFS_PDS); }),
     "08 08"},
    {"SetCOpt", build<vi::VornCmds_SetCOpt_In>([](auto& m) { fillCentOpt(*m.mutable_opt()); }),
     "0a 0f 0d 01 00 00 00 15 00 00 00 3f 1d 0a 00 00 00"},

    // Request envelope.
    {"PingRequest", build<vi::VornCmds_Request>([](auto& m) {
         // Calling mutable_ alone is enough to make a sub-message present, so the header becomes
         // 0a 00. Choosing ping, field 7, gives 3a 00 although the command has no arguments; this
         // empty record is what tells the receiver which command was meant.
         m.mutable_header();
         m.mutable_data()->mutable_ping();
     }),
     "0a 00 12 02 3a 00"},
    {"EnableGPCenteringRequest", build<vi::VornCmds_Request>([](auto& m) {
         m.mutable_header();
         m.mutable_data()->mutable_enablegpcentering();
     }),
     "0a 00 12 03 82 01 00"},
    {"StopTelemetryRecordingRequest", build<vi::VornCmds_Request>([](auto& m) {
         // Field 30 gives the key 30 * 8 + 2 = 242, written f2 01. Its content is nine bytes, a
         // key and a double, so the surrounding call is 2 + 1 + 9 = 12 bytes, the 0c after 12.
         m.mutable_header();
         m.mutable_data()->mutable_stoptelemetryrecording()->set_timetai(2.0);
     }),
     "0a 00 12 0c f2 01 09 09 00 00 00 00 00 00 00 40"},
    {"RequestWithEmptyCall", build<vi::VornCmds_Request>([](auto& m) {
         // The call is present but no member of its oneof is chosen, so it is written with length
         // zero and not left out.
         m.mutable_header();
         m.mutable_data();
     }),
     "0a 00 12 00"},

    // Results and reply envelope.
    {"ResultEmptyRetval", build<vi::VornCmds_Ping_Out>([](auto& m) { m.set_retval(""); }),
     "0a 00"},
    {"ResultExceptionEmptyDesc",
     build<vi::VornCmds_Ping_Out>([](auto& m) { m.mutable_exvornexception()->set_desc(""); }),
     "12 02 0a 00"},
    {"ResultExceptionWithoutDesc",
     build<vi::VornCmds_Ping_Out>([](auto& m) { m.mutable_exvornexception(); }), "12 00"},
    {"EmptyResult", build<vi::VornCmds_Ping_Out>([](auto&) {}), ""},
    {"PingReturn",
     build<vi::VornCmds_Return>([](auto& m) { m.mutable_ping()->set_retval(""); }),
     "3a 02 0a 00"},
    {"EnableGPCenteringReturn",
     build<vi::VornCmds_Return>([](auto& m) { m.mutable_enablegpcentering()->set_retval(""); }),
     "82 01 02 0a 00"},
    {"EmptyReturn", build<vi::VornCmds_Return>([](auto&) {}), ""},
    {"ReplyWithEmptyReturn", build<vi::VornCmds_Reply>([](auto& m) {
         // COMPLETED has the value 0 and is still written as 08 00, because it was set. The empty
         // return adds 12 00, which the next case, with no data at all, does not have.
         m.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
         m.mutable_data();
     }),
     "0a 02 08 00 12 00"},
    {"ReplyWithoutData", build<vi::VornCmds_Reply>([](auto& m) {
         m.mutable_header()->set_code(dov::kiv::zpb::rr::INVALID_REQUEST);
     }),
     "0a 02 08 04"},

    // Vorntypes.
    {"RefPosFixedWidth", build<vt::RefPos>(fillRefPos), kRefPosBytes},
    {"CentOpt", build<vt::CentOpt>(fillCentOpt), "0d 01 00 00 00 15 00 00 00 3f 1d 0a 00 00 00"},
    {"VornModeWritesFirstEnumerators", build<vt::VornMode>([](auto& m) {
         // Both enumerators have the value 0, and both stay on the wire since they were set
         // explicitly.
         m.set_controlmode(vt::TEL_DRIVEN);
         m.set_activecamerafs(vt::CAMERA_NONE);
     }),
     "08 00 10 00"},
    {"InterfaceControlArgs", build<vt::InterfaceControlArgs>([](auto& m) {
         m.set_system(vt::TEL_NONE);
         m.set_direction(vt::BIDIRECTIONAL);
     }),
     "08 0e 10 02"},
    {"FieldStabilizationPackedArray", build<vt::FieldStablizationTopicIn>([](auto& m) {
         m.add_gp1_cent_err(1.0f);
         m.add_gp1_cent_err(2.0f);
     }),
     "2a 08 00 00 80 3f 00 00 00 40"},
    {"FieldStabilizationField17TwoByteKey",
     build<vt::FieldStablizationTopicIn>([](auto& m) { m.add_m5_tt_act(1.0f); }),
     "8a 01 04 00 00 80 3f"},
    {"SimCentErrorsArrayElementsOneRecordEach", build<vt::SimCentErrors>([](auto& m) {
         // Messages cannot be packed, so each element repeats the key 2a with its own length. The
         // two elements set different fields, which shows that they stay separate and are not
         // merged.
         m.add_wfs_gp1_err()->set_readout_err(true);
         m.add_wfs_gp1_err()->set_flux(1.0f);
     }),
     "2a 02 20 01 2a 05 1d 00 00 80 3f"},

    // Pelkif.
    {"VornOutputDataFlagsFalse", build<pk::VornOutputData>([](auto& m) {
         // Six flags as fields 7 to 12, keys 38 to 60 in hex. Each takes two bytes although it is
         // false.
         m.set_u4fsttvalid(false);
         m.set_u5fsttvalid(false);
         m.set_msfsttvalid(false);
         m.set_gp1cmdvalid(false);
         m.set_gp2cmdvalid(false);
         m.set_gp3cmdvalid(false);
     }),
     "38 00 40 00 48 00 50 00 58 00 60 00"},
    {"VornOutputDataArray", build<pk::VornOutputData>([](auto& m) {
         m.add_gp3cmd(1.0f);
         m.set_gp3cmdvalid(true);
     }),
     "32 04 00 00 80 3f 60 01"},
    {"PelkExceptionSignedCode", build<pk::PelkException>([](auto& m) {
         // Key 15 means four fixed bytes, so -1 is ff ff ff ff. As a plain varint a negative
         // number would take ten bytes.
         m.set_desc("abc");
         m.set_code(-1);
     }),
     "0a 03 61 62 63 15 ff ff ff ff"},
    {"PelkGetConfigRequest", build<pk::PelkCmds_Request>([](auto& m) {
         m.mutable_header();
         m.mutable_data()->mutable_getconfig();
     }),
     "0a 00 12 02 62 00"},
    {"PelkHandoverRequest", build<pk::PelkCmds_Request>([](auto& m) {
         m.mutable_header();
         m.mutable_data()->mutable_handover();
     }),
     "0a 00 12 02 0a 00"},
    {"PelkStartGuidingRequest", build<pk::PelkCmds_Request>([](auto& m) {
         m.mutable_header();
         m.mutable_data()->mutable_startguiding()->set_gp_number(3);
     }),
     "0a 00 12 04 12 02 08 03"},
    {"PelkStartGuidingVarintGpNumber", build<pk::PelkCmds_Request>([](auto& m) {
         // From 128 on a varint needs a second byte: 200 = 72 + 1 * 128 is written c8 01. Both
         // enclosing lengths grow by one compared with the case before, from 02 to 03 and from 04
         // to 05.
         m.mutable_header();
         m.mutable_data()->mutable_startguiding()->set_gp_number(200);
     }),
     "0a 00 12 05 12 03 08 c8 01"},
    {"PelkStartGuidingBeyondEightBits", build<pk::PelkCmds_Request>([](auto& m) {
         // 300 = 44 + 2 * 128 is written ac 02. The value is above 255, so a field cut to eight
         // bits would come back as 44 in the decoding test.
         m.mutable_header();
         m.mutable_data()->mutable_startguiding()->set_gp_number(300);
     }),
     "0a 00 12 05 12 03 08 ac 02"},
    {"PelkSetCRefRequest", build<pk::PelkCmds_Request>([](auto& m) {
         // The lengths nest from the inside out: 20 bytes of reference position, 2 + 20 = 22 (16
         // in hex) for the argument, 2 + 22 = 24 (18 in hex) for the call.
         m.mutable_header();
         fillRefPos(*m.mutable_data()->mutable_setcref()->mutable_ref());
     }),
     std::string("0a 00 12 18 1a 16 0a 14 ") + kRefPosBytes},
    {"PelkResultEmptyRetval",
     build<pk::PelkCmds_GetConfig_Out>([](auto& m) { m.set_retval(""); }), "0a 00"},
    {"PelkResultException", build<pk::PelkCmds_SetMode_Out>([](auto& m) {
         // The second mutable_ call returns the object made by the first, so both fields end up in
         // one exception of 3 + 5 = 8 bytes.
         m.mutable_expelkexception()->set_desc("x");
         m.mutable_expelkexception()->set_code(2);
     }),
     "12 08 0a 01 78 15 02 00 00 00"},
    {"PelkReturnEmptyResult",
     build<pk::PelkCmds_Return>([](auto& m) { m.mutable_getconfig(); }), "62 00"},
    {"PelkReplyWithEmptyReturn", build<pk::PelkCmds_Reply>([](auto& m) {
         m.mutable_header()->set_code(dov::kiv::zpb::rr::COMPLETED);
         m.mutable_data();
     }),
     "0a 02 08 00 12 00"},
};

class GoldenBytes : public testing::TestWithParam<GoldenCase> {};

// The partial call skips the check for required fields, so a case may fill only the fields it is
// about. Passing the expected text through fromHex and toHex gives both sides the same spelling,
// and a failure prints readable hex.
TEST_P(GoldenBytes, EncodesToTheGivenBytes)
{
    const auto message = GetParam().build();
    EXPECT_EQ(toHex(message->SerializePartialAsString()), toHex(fromHex(GetParam().bytes)));
    EXPECT_EQ(message->ByteSizeLong(), fromHex(GetParam().bytes).size());
}

// Decodes the expected text and not the output of the encoder, so an error made alike in writing
// and reading cannot cancel itself out.
TEST_P(GoldenBytes, DecodesBackToTheSameValues)
{
    const auto expected = GetParam().build();
    // New makes an empty message of the same concrete type, owned by the caller, which lets one
    // test body serve all schemas.
    const auto decoded = std::unique_ptr<Message>(expected->New());
    ASSERT_TRUE(decoded->ParsePartialFromString(fromHex(GetParam().bytes)));
    std::string diff;
    // The default comparison treats an unset field and one set to its default as different, so a
    // lost false or zero is reported. The differences go into diff, which therefore has to outlive
    // the comparison.
    MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differencer.Compare(*expected, *decoded)) << diff;
    // Bytes with a field number the schema does not know do not fail the parse; they are kept as
    // unknown fields. The count covers the outer message only.
    EXPECT_EQ(decoded->GetReflection()->GetUnknownFields(*decoded).field_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(ModuleSchemas, GoldenBytes, testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Input that peers may send in another form than ours: it decodes to the values of the builder
// and encodes again in the canonical form.
struct AlternativeWireCase {
    const char* name;
    Builder build;
    // What a peer may send. It has to decode to the message from build, and that must encode to
    // canonical.
    std::string wire;
    std::string canonical;
};

void PrintTo(const AlternativeWireCase& c, std::ostream* os) { *os << c.name; }

// CameraTakesLow32Bits sends the varint 82 80 80 80 10, which is 2 + 16 * 2^28 = 2^32 + 2; the low
// 32 bits leave 2, IMG_GP2. For singular fields sent twice the rule depends on the type: the later
// text or number replaces the earlier one, while sub-messages are merged field by field.
const AlternativeWireCase kAlternativeWireCases[] = {
    {"UnpackedFloatsAppend", build<vi::VornPerformanceControl>([](auto& m) {
         // Key 25 is field 4 with wire type 5, one record per float; key 22 is the same field
         // packed. The parser accepts both, but the encoder writes only the packed form.
         m.add_gp_centering_gp1(1.0f);
         m.add_gp_centering_gp1(2.0f);
     }),
     "25 00 00 80 3f 25 00 00 00 40", "22 08 00 00 80 3f 00 00 00 40"},
    {"UnpackedFixed32Append", build<vi::BlockArgs>([](auto& m) {
         m.add_values(1);
         m.add_values(2);
     }),
     "15 01 00 00 00 15 02 00 00 00", "12 08 01 00 00 00 02 00 00 00"},
    {"PackedAndSingleValuesAppendInArrivalOrder", build<vi::BlockArgs>([](auto& m) {
         // A packed run, a single value and another run all append to the same array. The output
         // is one run of 3 * 4 = 12 bytes, the 0c after the key.
         m.add_values(1);
         m.add_values(2);
         m.add_values(3);
     }),
     "12 04 01 00 00 00 15 02 00 00 00 12 04 03 00 00 00",
     "12 0c 01 00 00 00 02 00 00 00 03 00 00 00"},
    {"CameraTakesLow32Bits",
     build<vi::StartGuidingArgs>([](auto& m) { m.set_camera(vt::IMG_GP2); }),
     "08 82 80 80 80 10", "08 02"},
    {"UnpackedVorntypesFloats", build<vt::FieldStablizationTopicIn>([](auto& m) {
         m.add_gp1_cent_err(1.0f);
         m.add_gp1_cent_err(2.0f);
     }),
     "2d 00 00 80 3f 2d 00 00 00 40", "2a 08 00 00 80 3f 00 00 00 40"},
    {"NonZeroBoolIsTrue", build<vt::CentError>([](auto& m) { m.set_readout_err(true); }),
     "20 02", "20 01"},
    {"UnpackedPelkifFloats", build<pk::VornOutputData>([](auto& m) {
         m.add_u4fstt(1.0f);
         m.add_u4fstt(2.0f);
     }),
     "0d 00 00 80 3f 0d 00 00 00 40", "0a 08 00 00 80 3f 00 00 00 40"},
    {"LaterRetvalWins", build<vi::VornCmds_Ping_Out>([](auto& m) { m.set_retval("b"); }),
     "0a 01 61 0a 01 62", "0a 01 62"},
    {"RepeatedExceptionMerges",
     build<vi::VornCmds_Ping_Out>([](auto& m) { m.mutable_exvornexception()->set_desc("b"); }),
     "12 03 0a 01 61 12 00 12 03 0a 01 62", "12 03 0a 01 62"},
    {"RepeatedStructureArgumentMerges", build<vi::VornCmds_SetSwitchBlock_In>([](auto& m) {
         // Two records for the same argument: the first brings the name and the value 1, the
         // second only the value 2. Merging keeps the name and appends to the array; replacing
         // would lose both the name and the 1.
         m.mutable_block()->set_blockname("b");
         m.mutable_block()->add_values(1);
         m.mutable_block()->add_values(2);
     }),
     "0a 08 0a 01 62 15 01 00 00 00 0a 05 15 02 00 00 00",
     "0a 0d 0a 01 62 12 08 01 00 00 00 02 00 00 00"},
    {"PelkRepeatedCaseMerges",
     build<pk::PelkCmds_Call>([](auto& m) { m.mutable_startguiding()->set_gp_number(2); }),
     "12 02 08 01 12 02 08 02", "12 02 08 02"},
};

class AlternativeWire : public testing::TestWithParam<AlternativeWireCase> {};

// Comparing values alone would not show which form is sent on, so the message is also encoded
// again and matched with the canonical bytes.
TEST_P(AlternativeWire, DecodesToTheSameValuesAndEncodesCanonically)
{
    const auto expected = GetParam().build();
    const auto decoded = std::unique_ptr<Message>(expected->New());
    ASSERT_TRUE(decoded->ParsePartialFromString(fromHex(GetParam().wire)));
    EXPECT_TRUE(MessageDifferencer::Equals(*expected, *decoded)) << decoded->DebugString();
    EXPECT_EQ(toHex(decoded->SerializePartialAsString()), toHex(fromHex(GetParam().canonical)));
}

INSTANTIATE_TEST_SUITE_P(ModuleSchemas, AlternativeWire, testing::ValuesIn(kAlternativeWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sizes that the data entities rely on to allocate their frames before serialising.
TEST(FixedSizes, CompleteTelemetryHasItsFixedSize)
{
    // Two flags of 2 bytes and nine values of 5 bytes give 4 + 45 = 49. Zeros count in full
    // because the fields are set. IsInitialized makes sure that no required field is missing
    // before the size is compared.
    vi::VornPerformanceTel performance;
    performance.set_quality(true);
    performance.set_sim(false);
    performance.set_centering_err_x(0);
    performance.set_centering_err_y(0);
    performance.set_pointing_err_dec(0);
    performance.set_pointing_err_ra(0);
    performance.set_field_orient(0);
    performance.set_plate_scale_err(0);
    performance.set_m4_registration_x(0);
    performance.set_m4_registration_y(0);
    performance.set_m4_registration_rot(0);
    ASSERT_TRUE(performance.IsInitialized());
    EXPECT_EQ(performance.ByteSizeLong(), 49u);

    vi::VornNetworkPerformanceTel network;
    network.set_quality(true);
    network.set_sim(true);
    const auto* descriptor = network.GetDescriptor();
    // A stream is 17 bytes of content plus one length byte, 18 * 18 = 324 in all. Of the keys, 13
    // take one byte and the 5 from field 16 on take two, 23 together. With 4 bytes for the two
    // flags this gives 324 + 23 + 4 = 351.
    for (int i = 2; i < descriptor->field_count(); ++i) {
        auto* stream = static_cast<vi::NetworkStreamStats*>(
            network.GetReflection()->MutableMessage(&network, descriptor->field(i)));
        stream->set_data_transit(false);
        stream->set_valid_packets(0);
        stream->set_invalid_packets(0);
        stream->set_period(0);
    }
    ASSERT_TRUE(network.IsInitialized());
    EXPECT_EQ(network.ByteSizeLong(), 351u);
}

}  // namespace

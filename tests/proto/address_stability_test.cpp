// The data entities view sub-messages and arrays of their parent message in place, taken once
// when the entity is built; clearing, parsing, merging and copying into the parent must therefore
// reuse the same objects instead of replacing them.
#include "Vornif.pb.h"
#include "Vorntypes.pb.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace vt = generated::zpb::vorntypes;
namespace vi = generated::zpb::vornif;

// ParseFromString fails when a required field is missing, so the helper fills all the plain fields
// it knows. The name varies by caller, which lets a test tell which operation last wrote the
// sub-message.
void fillTelFunction(vi::TelFunction& f, const std::string& name)
{
    f.set_name(name);
    f.set_active(true);
    f.set_enabled(true);
    f.set_status("s");
    f.set_message("m");
    f.set_message_time("t");
}

vi::VornStatusTel completeStatus(const std::string& name)
{
    vi::VornStatusTel status;
    status.set_quality(true);
    status.set_sim(true);
    status.set_status("s");
    fillTelFunction(*status.mutable_tel_guiding(), name);
    fillTelFunction(*status.mutable_gp_centering(), name);
    fillTelFunction(*status.mutable_m1_offload(), name);
    auto* ao = status.mutable_ao();
    ao->set_name(name);
    ao->set_active(false);
    ao->set_enabled(false);
    ao->set_status("s");
    ao->set_message("m");
    ao->set_message_time("t");
    ao->set_source("src");
    ao->set_last_switch_time("now");
    return status;
}

// Holds non-owning pointers taken once, so the status must outlive the views. Building the views
// calls mutable_ on each field, which creates a missing sub-message and marks it as present.
struct StatusViews {
    explicit StatusViews(vi::VornStatusTel& status)
        : telGuiding(status.mutable_tel_guiding()),
          gpCentering(status.mutable_gp_centering()),
          m1Offload(status.mutable_m1_offload()),
          ao(status.mutable_ao())
    {
    }

    // Asking again through mutable_ returns the object the message holds now, or allocates one if
    // it had been dropped, and a new address would then show up here. The calls also set the
    // presence of all four fields, so presence has to be tested before this runs.
    void expectSameAs(vi::VornStatusTel& status) const
    {
        EXPECT_EQ(telGuiding, status.mutable_tel_guiding());
        EXPECT_EQ(gpCentering, status.mutable_gp_centering());
        EXPECT_EQ(m1Offload, status.mutable_m1_offload());
        EXPECT_EQ(ao, status.mutable_ao());
    }

    vi::TelFunction* telGuiding;
    vi::TelFunction* gpCentering;
    vi::TelFunction* m1Offload;
    vi::AOFunction* ao;
};

TEST(SubMessageAddress, StaysAcrossClearParseAndCopy)
{
    vi::VornStatusTel status;
    const StatusViews views(status);

    status.CopyFrom(completeStatus("first"));
    views.expectSameAs(status);
    EXPECT_EQ(views.ao->name(), "first");

    // Clear only resets the presence and the contents. The has_ao check comes before expectSameAs
    // because that call would mark ao as present again.
    status.Clear();
    EXPECT_FALSE(status.has_ao());
    EXPECT_TRUE(views.ao->name().empty());
    views.expectSameAs(status);

    // ParseFromString clears the message before it reads the bytes, so this covers clearing and
    // refilling in one step.
    ASSERT_TRUE(status.ParseFromString(completeStatus("parsed").SerializeAsString()));
    EXPECT_EQ(views.telGuiding->name(), "parsed");
    EXPECT_EQ(views.ao->last_switch_time(), "now");
    views.expectSameAs(status);

    status.CopyFrom(completeStatus("copied"));
    EXPECT_EQ(views.m1Offload->name(), "copied");
    views.expectSameAs(status);

    // MergeFrom overwrites only what the source has set: ao.source goes from "src" to "merged",
    // while ao.name stays "copied".
    vi::VornStatusTel aoOnly;
    aoOnly.mutable_ao()->set_source("merged");
    status.MergeFrom(aoOnly);
    EXPECT_EQ(views.ao->source(), "merged");
    EXPECT_EQ(views.ao->name(), "copied");
    views.expectSameAs(status);
}

TEST(SubMessageAddress, NetworkStreamsStayAcrossClearAndParse)
{
    vi::VornNetworkPerformanceTel network;
    const auto* descriptor = network.GetDescriptor();
    const auto* reflection = network.GetReflection();
    std::vector<const google::protobuf::Message*> streams;
    // Indices 0 and 1 are skipped because they are the plain quality and sim fields, so index i
    // lands in streams[i - 2]. The cast is unchecked and holds only while each later field is a
    // NetworkStreamStats. With 18 streams i runs from 2 to 19, which is why the last one carries
    // 19 valid packets.
    for (int i = 2; i < descriptor->field_count(); ++i) {
        auto* stream = static_cast<vi::NetworkStreamStats*>(
            reflection->MutableMessage(&network, descriptor->field(i)));
        stream->set_data_transit(true);
        stream->set_valid_packets(static_cast<uint32_t>(i));
        stream->set_invalid_packets(0);
        stream->set_period(1.0f);
        streams.push_back(stream);
    }
    ASSERT_EQ(streams.size(), 18u);
    network.set_quality(true);
    network.set_sim(false);
    const std::string bytes = network.SerializeAsString();

    network.Clear();
    ASSERT_TRUE(network.ParseFromString(bytes));
    for (int i = 2; i < descriptor->field_count(); ++i) {
        // GetMessage creates nothing, unlike MutableMessage, so a stream that had been dropped
        // would compare unequal instead of being quietly replaced.
        EXPECT_EQ(&reflection->GetMessage(network, descriptor->field(i)), streams[i - 2]);
    }
    EXPECT_EQ(static_cast<const vi::NetworkStreamStats*>(streams.back())->valid_packets(), 19u);
}

TEST(SubMessageAddress, ArgumentStructureStaysAcrossClear)
{
    vi::VornCmds_SetCOpt_In args;
    vt::CentOpt* opt = args.mutable_opt();
    opt->set_options(1);
    args.Clear();
    // Presence is read first because mutable_opt on the next line sets it again. The last check
    // shows that the reused object does not bring back the old options value.
    EXPECT_FALSE(args.has_opt());
    EXPECT_EQ(args.mutable_opt(), opt);
    EXPECT_TRUE(args.has_opt());
    EXPECT_FALSE(opt->has_options());
}

TEST(SubMessageAddress, NestedVorntypesErrorStaysAcrossClearAndCopy)
{
    vt::SimCentErrors errors;
    vt::CentError* gp1 = errors.mutable_img_gp1_err();
    errors.Clear();
    vt::SimCentErrors source;
    source.mutable_img_gp1_err()->set_flux(2.0f);
    // The sub-message is absent at this point but still allocated, and the copy has to fill that
    // object so that gp1 sees the new flux.
    errors.CopyFrom(source);
    EXPECT_EQ(errors.mutable_img_gp1_err(), gp1);
    EXPECT_EQ(gp1->flux(), 2.0f);
}

TEST(ArrayStorage, IsKeptAcrossClear)
{
    vi::VornPerformanceControl control;
    control.add_u5_act(1.0f);
    control.add_u5_act(2.0f);
    // The pointer is taken after both adds, since growing the array may move it. Clear sets the
    // size to 0 and keeps the capacity, so two more values fit without a new allocation; a longer
    // refill could move the storage.
    const float* storage = control.u5_act().data();
    control.Clear();
    EXPECT_EQ(control.u5_act_size(), 0);
    control.add_u5_act(3.0f);
    control.add_u5_act(4.0f);
    EXPECT_EQ(control.u5_act().data(), storage);
}

}  // namespace

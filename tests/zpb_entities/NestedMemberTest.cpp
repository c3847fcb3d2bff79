// Members that are structures: children that view the parent's sub-messages.
#include <VornifZpbEntityCases.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zpb_entities {
namespace {

using StatusCase = EntityCase<vornif::VornStatusTel>;
using AoCase = EntityCase<vornif::AOFunction>;
using NetworkCase = EntityCase<vornif::VornNetworkPerformanceTel>;

std::string bytesOf(const vornif::zpb::VornStatusTelImpl& entity) {
    std::string out;
    EXPECT_TRUE(entity.toByteArray(out));
    return out;
}

TEST(NestedMember, GetterHandsOutTheSameChildWhichWritesIntoTheParent) {
    vornif::zpb::VornStatusTelImpl parent;
    auto child = parent.getTel_guiding();
    EXPECT_EQ(parent.getTel_guiding(), child);
    const std::string before = bytesOf(parent);

    child->setName("guiding");
    EXPECT_EQ(parent.getTel_guiding()->getName(), "guiding");
    EXPECT_NE(bytesOf(parent), before);
}

TEST(NestedMember, SetterCopiesDeeplyIntoTheExistingChild) {
    vornif::zpb::VornStatusTelImpl parent;
    auto earlier = parent.getAo();
    auto source = std::make_shared<vornif::zpb::AOFunctionImpl>();
    AoCase::fill(*source, 3);

    parent.setAo(source);
    EXPECT_EQ(parent.getAo(), earlier);
    AoCase::expectSame(*earlier, *source);

    AoCase::fill(*source, 4);
    vornif::zpb::AOFunctionImpl expected;
    AoCase::fill(expected, 3);
    AoCase::expectSame(*parent.getAo(), expected);
}

TEST(NestedMember, SettingAChildFromItselfKeepsItsValuesAndCompletesIt) {
    vornif::zpb::VornStatusTelImpl parent;
    parent.setQuality(true);
    parent.setSim(false);
    parent.setStatus("ok");
    parent.setTel_guiding(parent.getTel_guiding());
    parent.setGp_centering(parent.getGp_centering());
    parent.setM1_offload(parent.getM1_offload());
    parent.getAo()->setName("ao");
    parent.setAo(parent.getAo());

    EXPECT_EQ(parent.getAo()->getName(), "ao");
    vornif::zpb::VornStatusTelImpl parsed;
    EXPECT_TRUE(parsed.fromByteArray(bytesOf(parent)));
}

TEST(NestedMember, RefusesAnEmptyArgumentWithoutTouchingTheChild) {
    vornif::zpb::VornStatusTelImpl parent;
    parent.getTel_guiding()->setName("kept");
    EXPECT_THROW(parent.setTel_guiding(nullptr), dov::kiv::DataEntityNullException);
    EXPECT_THROW(parent.setAo(nullptr), dov::kiv::DataEntityNullException);
    vornif::zpb::VornNetworkPerformanceTelImpl network;
    EXPECT_THROW(network.setWx_sim_input_stream(nullptr), dov::kiv::DataEntityNullException);
    EXPECT_EQ(parent.getTel_guiding()->getName(), "kept");
}

TEST(NestedMember, ChildrenKeepTheirIdentityAcrossAParse) {
    vornif::zpb::VornStatusTelImpl source;
    StatusCase::fill(source, 2);
    std::string bytes = bytesOf(source);

    vornif::zpb::VornStatusTelImpl target;
    auto guiding = target.getTel_guiding();
    auto ao = target.getAo();
    ASSERT_TRUE(target.fromByteArray(bytes));
    EXPECT_EQ(target.getTel_guiding(), guiding);
    EXPECT_EQ(target.getAo(), ao);
    EntityCase<vornif::TelFunction>::expectSame(*guiding, *source.getTel_guiding());
    AoCase::expectSame(*ao, *source.getAo());

    vornif::zpb::VornNetworkPerformanceTelImpl network;
    auto stream = network.getPfs_output_stream();
    vornif::zpb::VornNetworkPerformanceTelImpl networkSource;
    NetworkCase::fill(networkSource, 5);
    std::string networkBytes;
    ASSERT_TRUE(networkSource.toByteArray(networkBytes));
    ASSERT_TRUE(network.fromByteArray(networkBytes.data(), networkBytes.size()));
    EXPECT_EQ(network.getPfs_output_stream(), stream);
    EntityCase<vornif::NetworkStreamStats>::expectSame(*stream, *networkSource.getPfs_output_stream());
}

TEST(NestedMember, SetterAfterAFailedParseMakesTheMemberPresentAgain) {
    vornif::zpb::VornStatusTelImpl parent;
    StatusCase::fill(parent, 1);
    auto ao = parent.getAo();
    EXPECT_FALSE(parent.fromByteArray(std::string("\x08\x01", 2)));

    vornif::zpb::VornStatusTelImpl complete;
    StatusCase::fill(complete, 1);
    parent.copy(complete);
    EXPECT_EQ(parent.getAo(), ao);
    vornif::zpb::VornStatusTelImpl parsed;
    ASSERT_TRUE(parsed.fromByteArray(bytesOf(parent)));
    StatusCase::expectSame(parsed, complete);
}

TEST(NestedMember, ChildStaysReadableAfterItsParentIsGone) {
    std::shared_ptr<vornif::AOFunction> ao;
    std::shared_ptr<vornif::NetworkStreamStats> stream;
    {
        vornif::zpb::VornStatusTelImpl parent;
        parent.getAo()->setSource("loop");
        ao = parent.getAo();
        vornif::zpb::VornNetworkPerformanceTelImpl network;
        network.getM4_input_stream()->setValid_packets(42);
        stream = network.getM4_input_stream();
    }
    EXPECT_EQ(ao->getSource(), "loop");
    EXPECT_EQ(stream->getValid_packets(), 42u);
    ao->setName("still writable");
    EXPECT_EQ(ao->getName(), "still writable");
}

TEST(NestedMember, CloneKeyHasEveryNestedMemberPresentAndEmpty) {
    vornif::zpb::VornStatusTelImpl parent;
    StatusCase::fill(parent, 0);
    auto key = parent.cloneKey();
    ASSERT_TRUE(key->getAo());
    EXPECT_EQ(key->getAo()->getName(), "");
    EXPECT_EQ(bytesOf(dynamic_cast<vornif::zpb::VornStatusTelImpl&>(*key)),
              std::string("\x22\x00\x2A\x00\x32\x00\x3A\x00", 8));
}

} // namespace
} // namespace zpb_entities

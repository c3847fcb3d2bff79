// The simulated centroid errors: nested children that write through into the parent, a
// failed decode that leaves a sample which still publishes every child, and views that stay
// readable after the entity that handed them out is gone.
#include <VorntypesZpbEntityCases.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zpb_entities {
namespace {

using SimCase = EntityCase<vorntypes::SimCentErrors>;
using ErrorCase = EntityCase<vorntypes::CentError>;

// The result is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value. If encoding fails, the test is marked failed but goes on with whatever out holds.
std::string bytesOf(const vorntypes::zpb::SimCentErrorsImpl& entity) {
    std::string out;
    EXPECT_TRUE(entity.toByteArray(out));
    return out;
}

// Sets all four members, so the error encodes as a complete record of 17 bytes: five for each
// float (tag and value) and two for the flag.
void setError(vorntypes::CentError& error, float x, float y, float flux, bool readout) {
    error.setX_err_in_pixels(x);
    error.setY_err_in_pixels(y);
    error.setFlux(flux);
    error.setReadout_err(readout);
}

TEST(SimCentErrors, ChildrenKeepTheirIdentityAndWriteIntoTheParentsEncoding) {
    vorntypes::zpb::SimCentErrorsImpl parent;
    const auto child = parent.getImg_gp1_err();
    ASSERT_TRUE(child);
    EXPECT_EQ(parent.getImg_gp1_err(), child);
    EXPECT_NE(parent.getImg_gp2_err(), child);

    setError(*parent.getImg_gp1_err(), 1.5f, -2.5f, 300.0f, true);
    // The zeros are set explicitly because the members are required: one that was never set would
    // be left out of the bytes and the decode below would fail. A zero that was set still takes
    // its full space, which the size check counts on.
    setError(*parent.getImg_gp2_err(), 0.0f, 0.0f, 0.0f, false);
    setError(*parent.getImg_gp3_err(), 0.0f, 0.0f, 0.0f, false);
    setError(*parent.getImg_pds_err(), 0.0f, 0.0f, 0.0f, false);
    // Four nested records of 19 bytes and no array element.
    const std::string bytes = bytesOf(parent);
    EXPECT_EQ(bytes.size(), 4u * 19u);

    vorntypes::zpb::SimCentErrorsImpl parsed;
    ASSERT_TRUE(parsed.fromByteArray(bytes));
    EXPECT_EQ(parsed.getImg_gp1_err()->getX_err_in_pixels(), 1.5f);
    EXPECT_EQ(parsed.getImg_gp1_err()->getY_err_in_pixels(), -2.5f);
    EXPECT_EQ(parsed.getImg_gp1_err()->getFlux(), 300.0f);
    EXPECT_TRUE(parsed.getImg_gp1_err()->getReadout_err());
    EXPECT_TRUE(parsed.getWfs_gp1_err().empty());
}

TEST(SimCentErrors, SetterCopiesIntoTheChildHandedOutBefore) {
    vorntypes::zpb::SimCentErrorsImpl parent;
    // Fetched before the setter runs, so the test can tell a copy into the existing child from a
    // replacement of that child.
    const auto before = parent.getImg_pds_err();
    auto value = std::make_shared<ErrorCase::Plain>();
    setError(*value, 4.0f, 5.0f, 6.0f, true);
    parent.setImg_pds_err(value);
    // Changed after the setter: if the parent had kept this pointer instead of copying, its flux
    // would now read 99 and not 6.
    value->setFlux(99.0f);
    EXPECT_EQ(before->getFlux(), 6.0f);
    EXPECT_EQ(parent.getImg_pds_err(), before);
}

// Each way a decode can fail: malformed bytes, a sample cut short, and a complete frame
// whose array element lacks a required value.
class FailedDecode : public ::testing::TestWithParam<int> {
protected:
    static std::string badBytes(int which) {
        vorntypes::zpb::SimCentErrorsImpl source;
        SimCase::fill(source, 1);
        std::string bytes = bytesOf(source);
        switch (which) {
        case 0:
            // 0x0A opens field 1 as a length-delimited value, and the next five bytes are a varint
            // length of 4294967295 with no payload behind it. The explicit size of 6 sets the
            // exact byte count.
            return std::string("\x0A\xFF\xFF\xFF\xFF\x0F", 6);
        // The complete sample has 82840 bytes, so the cut falls at 41427: 2180 whole records of 19
        // bytes and 7 bytes of the next one.
        case 1:
            // Inside an array element, not on a record boundary.
            return bytes.substr(0, bytes.size() / 2 + 7);
        default: {
            auto elements = source.getWfs_gp2_err();
            auto incomplete = std::make_shared<vorntypes::zpb::CentErrorImpl>();
            incomplete->protobufMessage().CopyFrom(
                dynamic_cast<vorntypes::zpb::CentErrorImpl&>(*elements.back()).protobufMessage());
            // Clears the value in the underlying message, since setFlux can only assign one.
            // Encoding the incomplete element still succeeds; it is the decode that has to reject
            // it.
            incomplete->protobufMessage().clear_flux();
            elements.back() = incomplete;
            source.setWfs_gp2_err(elements);
            return bytesOf(source);
        }
        }
    }
};

TEST_P(FailedDecode, LeavesAnEntityWhoseChildrenAllReachTheNextEncoding) {
    vorntypes::zpb::SimCentErrorsImpl entity;
    // Held across the failed decode, so that the check further down can show the entity still
    // hands out the same child.
    const auto gp1 = entity.getImg_gp1_err();
    EXPECT_FALSE(entity.fromByteArray(badBytes(GetParam())));

    // Written through the children alone, as a publisher refilling its sample does.
    unsigned seed = 10;
    for (const auto& child : {entity.getImg_gp1_err(), entity.getImg_gp2_err(), entity.getImg_gp3_err(),
                              entity.getImg_pds_err()}) {
        ErrorCase::fill(*child, seed++);
    }
    // Empties the arrays so that no element left by the failed decode, such as the one without
    // flux, can reach the next encoding.
    entity.setWfs_gp1_err({});
    entity.setWfs_gp2_err({});
    entity.setWfs_gp3_err({});
    entity.setWfs_pds_err({});
    EXPECT_EQ(entity.getImg_gp1_err(), gp1);

    vorntypes::zpb::SimCentErrorsImpl received;
    ASSERT_TRUE(received.fromByteArray(bytesOf(entity)));
    SimCase::expectSame(received, entity);
}

std::string failureName(const ::testing::TestParamInfo<int>& info) {
    // Indexed by the test parameter, so the order must follow the cases in badBytes and a new
    // parameter value needs a name here as well.
    static const char* const names[] = {"MalformedBytes", "TruncatedSample", "ElementWithoutFlux"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(SimCentErrors, FailedDecode, ::testing::Values(0, 1, 2), failureName);

TEST(SimCentErrors, ChildStaysReadableAfterItsParentIsGone) {
    std::shared_ptr<vorntypes::CentError> child;
    {
        auto parent = std::make_unique<vorntypes::zpb::SimCentErrorsImpl>();
        SimCase::fill(*parent, 1);
        setError(*parent->getImg_gp3_err(), 7.0f, 8.0f, 9.0f, true);
        // The only thing kept from the parent, which is destroyed at the end of this block. The
        // child must then serve both reads and writes on its own.
        child = parent->getImg_gp3_err();
    }
    EXPECT_EQ(child->getX_err_in_pixels(), 7.0f);
    EXPECT_EQ(child->getFlux(), 9.0f);
    child->setY_err_in_pixels(3.0f);
    EXPECT_EQ(child->getY_err_in_pixels(), 3.0f);
}

TEST(FloatArrayView, StaysReadableAfterItsEntityIsGone) {
    dov::kiv::shared_vector<const float> coefficients;
    {
        vorntypes::zpb::HafoTopicInImpl entity;
        const float values[] = {1.0f, 2.0f, 3.0f};
        // Both the entity and the source array end with this block, so the reads below depend only
        // on what the returned view keeps alive.
        entity.setCoefficients(dov::kiv::shared_vector<const float>(std::begin(values), std::end(values)));
        coefficients = entity.getCoefficients();
    }
    ASSERT_EQ(coefficients.size(), 3u);
    EXPECT_EQ(coefficients[0], 1.0f);
    EXPECT_EQ(coefficients[2], 3.0f);
}

} // namespace
} // namespace zpb_entities

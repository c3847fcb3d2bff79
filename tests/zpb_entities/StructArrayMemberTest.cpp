// Arrays of structures: copies out, copies in, any length; checked on the one module that
// has them.
#include <VorntypesZpbEntityCases.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zpb_entities {
namespace {

using SimCase = EntityCase<vorntypes::SimCentErrors>;
using ErrorCase = EntityCase<vorntypes::CentError>;
using Errors = std::vector<std::shared_ptr<vorntypes::CentError>>;

// Also encodes a parent with an incomplete element, so a refusal seen below comes from the parse
// and not from here.
std::string bytesOf(const vorntypes::zpb::SimCentErrorsImpl& entity) {
    std::string out;
    EXPECT_TRUE(entity.toByteArray(out));
    return out;
}

TEST(StructArrayMember, RoundTripsEveryElementWhateverTheLength) {
    for (unsigned seed = 0; seed < 3; ++seed) {
        SCOPED_TRACE(seed);
        vorntypes::zpb::SimCentErrorsImpl source;
        SimCase::fill(source, seed);
        vorntypes::zpb::SimCentErrorsImpl parsed;
        ASSERT_TRUE(parsed.fromByteArray(bytesOf(source)));
        SimCase::expectSame(parsed, source);
        // The filled length depends on the seed, giving 1088, 1089 and 1090 elements, so a fixed
        // length anywhere in the path would fail.
        EXPECT_EQ(parsed.getWfs_pds_err().size(), 1088u + seed);
    }
}

// Unlike a nested structure, an element is no view of the parent: changing one has no effect until
// the array is set again.
TEST(StructArrayMember, GetterHandsOutIndependentCopies) {
    vorntypes::zpb::SimCentErrorsImpl parent;
    SimCase::fill(parent, 1);
    const std::string before = bytesOf(parent);
    Errors elements = parent.getWfs_gp1_err();
    ASSERT_FALSE(elements.empty());
    elements[0]->setFlux(elements[0]->getFlux() + 1.0f);
    EXPECT_EQ(bytesOf(parent), before);
    EXPECT_NE(parent.getWfs_gp1_err()[0], elements[0]);
}

// Covers both forms of self-assignment: an array set from its own copies, and a whole entity that
// is source and target at once. Clearing the target first would empty the source in the second.
TEST(StructArrayMember, SettingFromItsOwnGetterKeepsTheArray) {
    vorntypes::zpb::SimCentErrorsImpl parent;
    SimCase::fill(parent, 2);
    const std::string before = bytesOf(parent);
    parent.setWfs_gp2_err(parent.getWfs_gp2_err());
    parent.copy(parent);
    EXPECT_EQ(bytesOf(parent), before);
}

// The null stands behind valid elements, so the setter has to look through the whole array. Equal
// bytes show that it has neither grown nor lost elements.
TEST(StructArrayMember, RefusesANullElementBeforeChangingAnything) {
    vorntypes::zpb::SimCentErrorsImpl parent;
    SimCase::fill(parent, 0);
    const std::string before = bytesOf(parent);
    Errors withNull = parent.getWfs_gp3_err();
    withNull.push_back(nullptr);
    EXPECT_THROW(parent.setWfs_gp3_err(withNull), dov::kiv::DataEntityNullException);
    EXPECT_EQ(bytesOf(parent), before);
}

TEST(StructArrayMember, AnIncompleteElementMakesTheSampleUnparsable) {
    vorntypes::zpb::SimCentErrorsImpl parent;
    SimCase::fill(parent, 0);
    // The flux is left out on purpose; one absent required member in one element is enough to
    // refuse the whole sample.
    auto incomplete = std::make_shared<vorntypes::zpb::CentErrorImpl>();
    incomplete->setX_err_in_pixels(1.0f);
    incomplete->setY_err_in_pixels(2.0f);
    incomplete->setReadout_err(false);
    parent.setWfs_gp1_err(Errors{incomplete});
    vorntypes::zpb::SimCentErrorsImpl parsed;
    EXPECT_FALSE(parsed.fromByteArray(bytesOf(parent)));

    // The array holds a copy, so completing the element here does not repair the parent. It has to
    // be set again.
    incomplete->setFlux(3.0f);
    parent.setWfs_gp1_err(Errors{incomplete});
    EXPECT_TRUE(parsed.fromByteArray(bytesOf(parent)));
    ErrorCase::expectSame(*parsed.getWfs_gp1_err().at(0), *incomplete);
}

} // namespace
} // namespace zpb_entities

// Data entities over DDS samples: owned and viewed samples, clones, scalar, enumeration,
// string and fixed-array members.
#include <ddsimpl/vornif/BlockArgs.hpp>
#include <ddsimpl/vornif/InjectDisturbanceArgs.hpp>
#include <ddsimpl/vornif/NetworkStreamStats.hpp>
#include <ddsimpl/vornif/StartGuidingArgs.hpp>
#include <ddsimpl/vornif/TelFunction.hpp>
#include <ddsimpl/vornif/VornPerformanceControl.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

namespace dds = generated::dds_::vornif;
namespace impl = generated::ddsimpl::vornif;
using dov::kiv::shared_vector;
using dov::kiv::dds::detail::binding::ddsSampleDeleter;
using dov::kiv::dds::detail::binding::noOpDeleter;

// Wraps a sample without taking it over: the no-op deleter leaves it alone, so the sample has to
// outlive every use of the view.
template <typename E>
E viewOf(typename E::DdsType& sample) {
    return E(typename E::SampleHolder(&sample, &noOpDeleter<typename E::DdsType>));
}

// Compares the whole sample with a value-initialised one, then checks that two entities do not
// share a sample.
TEST(DdsEntity, ANewEntityOwnsAValueInitialisedSample) {
    impl::VornPerformanceControl control;
    EXPECT_EQ(control.getDdsSample(), dds::VornPerformanceControl{});
    const auto values = control.getU5_act();
    // An ASSERT, because the element reads below would run past the end of a shorter array.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], 0.0f);
    EXPECT_EQ(values[1], 0.0f);

    impl::BlockArgs a;
    impl::BlockArgs b;
    a.setBlockName("first");
    EXPECT_EQ(b.getBlockName(), "");
    EXPECT_NE(&a.getDdsSample(), &b.getDdsSample());
}

// The sample belongs to the unique_ptr throughout, so a view that released it would cause a double
// delete.
TEST(DdsEntity, AViewWritesIntoTheSampleItViewsAndLeavesItWhenDestroyed) {
    auto sample = std::make_unique<dds::TelFunction>();
    {
        auto view = viewOf<impl::TelFunction>(*sample);
        view.setName("guiding");
        view.setActive(true);
        // The second view is made after the writes and reads them back, so they went to the sample
        // and not into the first view.
        auto second = viewOf<impl::TelFunction>(*sample);
        EXPECT_EQ(second.getName(), "guiding");
        EXPECT_TRUE(second.getActive());
    }
    // Still the caller's: the views released nothing.
    EXPECT_EQ(sample->name, "guiding");
    EXPECT_TRUE(sample->active);
}

TEST(DdsEntity, AnEntityOverAHolderWithTheSampleDeleterOwnsIt) {
    // There is no delete in this test, since the holder's deleter is what frees the sample.
    auto* sample = new dds::NetworkStreamStats{};
    {
        impl::NetworkStreamStats owner(impl::NetworkStreamStats::SampleHolder(sample, &ddsSampleDeleter<dds::NetworkStreamStats>));
        owner.setValid_packets(9);
        // The same address shows that the entity took the sample itself and not a copy.
        EXPECT_EQ(&owner.getDdsSample(), sample);
    }
    // The sample is gone with its owner (the sanitizer build reports a leak otherwise).
}

// Writes to both sides after cloning, then checks that neither write reached the other.
TEST(DdsEntity, ACloneOfAViewOwnsAnIndependentCopy) {
    auto sample = std::make_unique<dds::TelFunction>();
    sample->name = "before";
    std::unique_ptr<vornif::TelFunction> clone;
    {
        auto view = viewOf<impl::TelFunction>(*sample);
        clone = view.clone();
        clone->setStatus("only in the clone");
        view.setName("after");
    }
    EXPECT_EQ(sample->status, "");
    EXPECT_EQ(clone->getName(), "before");
    // Destroys the viewed sample first: a clone that still referred to it would now read freed
    // memory.
    sample.reset();
    EXPECT_EQ(clone->getStatus(), "only in the clone");
    // clone() returns the interface type, yet the object behind it is still an entity of this
    // binding.
    EXPECT_NE(dynamic_cast<impl::TelFunction*>(clone.get()), nullptr);
}

// The members are set to values other than the defaults, so a cloneKey() that copied any of them
// would be noticed. Without a key nothing counts as equal, not even the entity and itself.
TEST(DdsEntity, KeylessTypesHaveNoKeyAndADefaultKeyClone) {
    impl::NetworkStreamStats stats;
    stats.setData_transit(true);
    stats.setValid_packets(5);
    stats.setInvalid_packets(7);
    stats.setPeriod(1.5f);

    const auto key = stats.cloneKey();
    EXPECT_FALSE(key->getData_transit());
    EXPECT_EQ(key->getValid_packets(), 0u);
    EXPECT_EQ(key->getInvalid_packets(), 0u);
    EXPECT_EQ(key->getPeriod(), 0.0f);
    EXPECT_EQ(stats.getValid_packets(), 5u);
    EXPECT_FALSE(stats.hasKey());
    EXPECT_FALSE(stats.keyEquals(stats));
    EXPECT_FALSE(stats.keyEquals(*key));
}

// Setters neither check nor clamp: an enumeration value of 42, a NaN and a negative time all come
// back as they went in.
TEST(DdsEntity, ValuesOutsideTheDeclaredRangesAreStoredUnchanged) {
    impl::StartGuidingArgs guiding;
    guiding.setCamera(static_cast<vorntypes::Camera>(42));
    EXPECT_EQ(static_cast<int>(guiding.getCamera()), 42);
    EXPECT_EQ(static_cast<int>(guiding.getDdsSample().camera), 42);

    impl::NetworkStreamStats stats;
    stats.setPeriod(std::numeric_limits<float>::quiet_NaN());
    // NaN is unequal to itself, so an equality check would fail even on the right value.
    EXPECT_TRUE(std::isnan(stats.getPeriod()));

    impl::InjectDisturbanceArgs injection;
    injection.setStartTimeTAI(-12.5);
    injection.setInjectionPoint(vornif::DisturbanceInjectionInterface::DIST_M4);
    EXPECT_EQ(injection.getStartTimeTAI(), -12.5);
    // The interface and the DDS sample have enumerations of different types, so the setter has to
    // convert to the matching enumerator.
    EXPECT_EQ(injection.getDdsSample().injectionPoint, dds::DisturbanceInjectionInterface::DIST_M4);
}

TEST(DdsEntity, StringsGoInAndOutByCopy) {
    impl::BlockArgs block;
    block.setBlockName("tip-tilt");
    std::string out = block.getBlockName();
    // Changes only the caller's string; the member must keep its first letter.
    out[0] = 'x';
    EXPECT_EQ(block.getBlockName(), "tip-tilt");
    // An empty string is a value like any other and replaces the old text.
    block.setBlockName("");
    EXPECT_EQ(block.getDdsSample().blockName, "");
}

// --- fixed arrays

struct WrongSize {
    // Becomes the last part of the test's name, so it may hold only characters that googletest
    // accepts there.
    const char* name;
    shared_vector<const unsigned int> values;
};

class ArraySizes : public ::testing::TestWithParam<WrongSize> {};

// A wrong size must be refused by setValues() and swapValues() alike, and the five values set
// beforehand must survive both attempts.
TEST_P(ArraySizes, AreRefusedAndLeaveTheMemberUnchanged) {
    impl::BlockArgs block;
    block.setValues(shared_vector<const unsigned int>{1, 2, 3, 4, 5});
    // Written as try and catch because EXPECT_THROW checks only the type, while the message
    // matters here too.
    try {
        block.setValues(GetParam().values);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid size for fixed size array");
    }
    // swapValues() needs a vector it may change, and the parameter is const, hence the copy.
    auto swapped = GetParam().values;
    EXPECT_THROW(block.swapValues(swapped), std::out_of_range);
    // The two iterators come from separate getValues() calls. They form one range only because
    // both calls view the same member.
    const std::vector<unsigned int> now(block.getValues().begin(), block.getValues().end());
    EXPECT_EQ(now, (std::vector<unsigned int>{1, 2, 3, 4, 5}));
}

// The member holds five values, so the cases are one too few, one too many and none at all.
INSTANTIATE_TEST_SUITE_P(DdsEntity, ArraySizes,
                         ::testing::Values(WrongSize{"four", {1, 2, 3, 4}}, WrongSize{"six", {1, 2, 3, 4, 5, 6}},
                                           WrongSize{"empty", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DdsEntity, AnArraySetFromTheMemberItselfChangesNothing) {
    impl::BlockArgs block;
    block.setValues(shared_vector<const unsigned int>{1, 2, 3, 4, 5});
    const auto own = block.getValues();
    block.setValues(own);
    // A vector that starts at the member's first element is the member, whatever its size.
    shared_vector<const unsigned int> first(own.storage(), 0, 1, 5);
    // The size of 1 would be refused for a vector with other storage; here nothing is thrown and
    // the fifth value is still 5.
    block.setValues(first);
    EXPECT_EQ(block.getValues()[4], 5u);
    // The address is unchanged as well, so neither call gave the member new storage.
    EXPECT_EQ(block.getValues().data(), own.data());
}

// An array getter returns a window on the member, not a snapshot, so writes must go into the
// existing storage for older views to show them.
TEST(DdsEntity, ViewsTakenBeforeAWriteShowTheNewValues) {
    impl::VornPerformanceControl control;
    const auto before = control.getGp_centering_gp1();
    control.setGp_centering_gp1(shared_vector<const float>{1.5f, 2.5f});
    EXPECT_EQ(before[0], 1.5f);
    EXPECT_EQ(before[1], 2.5f);

    dds::VornPerformanceControl incoming;
    incoming.gp_centering_gp1 = {7.0f, 8.0f};
    incoming.quality = true;
    // Assigning a whole DDS sample also copies in place: the view taken at the start goes from 2.5
    // to 8.
    control = incoming;
    EXPECT_EQ(before[1], 8.0f);
    EXPECT_TRUE(control.getQuality());

    shared_vector<const float> mine{3.0f, 4.0f};
    // Despite the name, no buffers change hands. The values 3 and 4 are copied into the member,
    // and the caller's vector keeps both its storage and its contents.
    control.swapU5_act(mine);
    EXPECT_EQ(mine[0], 3.0f);
    EXPECT_NE(control.getU5_act().data(), mine.data());
    EXPECT_EQ(control.getU5_act()[1], 4.0f);
}

TEST(DdsEntity, AnArrayViewStaysReadableAfterItsOwnerIsGone) {
    shared_vector<const float> kept;
    {
        impl::VornPerformanceControl control;
        control.setMs_fs(shared_vector<const float>{0.25f, 0.75f});
        // The view shares ownership of what it shows, so the values remain after the entity is
        // destroyed at the end of this block.
        kept = control.getMs_fs();
    }
    EXPECT_EQ(kept[0], 0.25f);
    EXPECT_EQ(kept[1], 0.75f);
}

// Writes to the clone after taking a view of the source, so that shared array storage would show
// up in the view as 5.
TEST(DdsEntity, ACloneHasArraysOfItsOwn) {
    impl::VornPerformanceControl control;
    control.setMs_fs(shared_vector<const float>{1.0f, 2.0f});
    const auto sourceView = control.getMs_fs();
    auto clone = control.clone();
    clone->setMs_fs(shared_vector<const float>{5.0f, 6.0f});
    EXPECT_EQ(sourceView[0], 1.0f);
    EXPECT_EQ(control.getMs_fs()[1], 2.0f);
    EXPECT_EQ(clone->getMs_fs()[0], 5.0f);
}

TEST(DdsEntity, TheInterfaceCopyCopiesEveryMemberAndSelfAssignmentChangesNothing) {
    impl::VornPerformanceControl source;
    source.setQuality(true);
    source.setGp_centering_valid(true);
    source.setU5_fs(shared_vector<const float>{9.0f, 10.0f});
    impl::VornPerformanceControl target;
    const auto targetView = target.getU5_fs();

    // The cast selects the assignment of the interface rather than that of the entity class.
    static_cast<vornif::VornPerformanceControl&>(target) = source;
    EXPECT_EQ(target.getDdsSample(), source.getDdsSample());
    // This view was taken before the copy, so the values were written into the target's own array.
    EXPECT_EQ(targetView[0], 9.0f);

    // Source and target are the same object here; an assignment that cleared its target first
    // would lose the values.
    static_cast<vornif::VornPerformanceControl&>(source) = source;
    EXPECT_EQ(source.getU5_fs()[1], 10.0f);
    EXPECT_TRUE(source.getQuality());
}

// Contrast with the copies above: a move exchanges the sample underneath the entity, so older
// views do not follow it.
TEST(DdsEntity, MoveAssignmentTakesTheSampleAndItsViews) {
    impl::VornPerformanceControl a;
    a.setMs_fs(shared_vector<const float>{1.0f, 1.0f});
    const auto oldView = a.getMs_fs();
    auto sample = std::make_unique<dds::VornPerformanceControl>();
    sample->ms_fs = {2.0f, 2.0f};
    {
        auto view = viewOf<impl::VornPerformanceControl>(*sample);
        // What moves is the view's non-owning holder, so afterwards the entity refers to a sample
        // that still belongs to the unique_ptr.
        a = std::move(view);
    }
    EXPECT_EQ(&a.getDdsSample(), sample.get());
    EXPECT_EQ(a.getMs_fs()[0], 2.0f);
    // A view taken before still shows the previous sample, which it keeps.
    EXPECT_EQ(oldView[0], 1.0f);

    // A placeholder over no sample becomes a view by move assignment.
    impl::VornPerformanceControl placeholder{impl::VornPerformanceControl::SampleHolder(
        nullptr, &noOpDeleter<dds::VornPerformanceControl>)};
    placeholder = viewOf<impl::VornPerformanceControl>(*sample);
    EXPECT_EQ(placeholder.getMs_fs()[1], 2.0f);
}

} // namespace

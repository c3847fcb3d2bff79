// Nested members of the DDS data entities: child entities over the parent's sample, deep
// copies into them, and what moves and clones do to them.
#include <ddsimpl/vornif/VornNetworkPerformanceTel.hpp>
#include <ddsimpl/vornif/VornStatusTel.hpp>

#include <vornif/zpb/AOFunctionImpl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace dds = generated::dds_::vornif;
namespace impl = generated::ddsimpl::vornif;
using dov::kiv::dds::detail::binding::noOpDeleter;

// Follows a write from child to parent sample, then checks that a cloned parent has children over
// its own sample.
TEST(DdsNestedEntity, AChildIsOneObjectThatViewsTheParentsSample) {
    impl::VornStatusTel status;
    const auto first = status.getTel_guiding();
    // Compares the shared pointers, so this is about being the same object and not about equal
    // values.
    EXPECT_EQ(first, status.getTel_guiding());
    first->setName("guiding");
    EXPECT_EQ(status.getDdsSample().tel_guiding.name, "guiding");
    EXPECT_EQ(status.getTel_guiding()->getName(), "guiding");

    const auto ao = status.getAo();
    ASSERT_NE(ao, nullptr);
    EXPECT_EQ(ao->getSource(), "");
    EXPECT_FALSE(ao->getActive());

    auto clone = status.clone();
    EXPECT_EQ(clone->getTel_guiding()->getName(), "guiding");
    clone->getAo()->setSource("clone");
    // The source text was set on the clone's child; the original's child must not see it.
    EXPECT_EQ(status.getAo()->getSource(), "");
}

// The setter takes a shared pointer but keeps only the values, so children handed out earlier
// remain valid and up to date.
TEST(DdsNestedEntity, ASetterCopiesValuesIntoTheExistingChild) {
    impl::VornStatusTel status;
    const auto before = status.getGp_centering();
    auto standAlone = std::make_shared<impl::TelFunction>();
    standAlone->setName("gp");
    standAlone->setEnabled(true);
    standAlone->setMessage_time("12:00");

    status.setGp_centering(standAlone);
    // The pointer is still the one from before the set, not standAlone.
    EXPECT_EQ(status.getGp_centering(), before);
    EXPECT_EQ(before->getName(), "gp");
    EXPECT_TRUE(status.getDdsSample().gp_centering.enabled);
    // The argument stays independent of the member after the call.
    standAlone->setName("changed later");
    EXPECT_EQ(status.getGp_centering()->getName(), "gp");
}

TEST(DdsNestedEntity, SiblingAndSelfAssignmentKeepTheChildrenDistinct) {
    impl::VornStatusTel status;
    status.getTel_guiding()->setStatus("tracking");
    // Value and member are the same child, so the copy reads from the place it writes to.
    status.setTel_guiding(status.getTel_guiding());
    EXPECT_EQ(status.getTel_guiding()->getStatus(), "tracking");

    // Here the value is another child of the same parent. It must be copied, as adopting the
    // pointer would make both members one object; the later write of "offloading" would then show
    // in both.
    status.setM1_offload(status.getTel_guiding());
    EXPECT_EQ(status.getM1_offload()->getStatus(), "tracking");
    EXPECT_NE(status.getM1_offload(), status.getTel_guiding());
    status.getM1_offload()->setStatus("offloading");
    EXPECT_EQ(status.getTel_guiding()->getStatus(), "tracking");
}

// A null argument neither clears the member nor throws.
TEST(DdsNestedEntity, AnEmptyValueWritesNothing) {
    impl::VornStatusTel status;
    status.getAo()->setName("ao");
    status.setAo(nullptr);
    EXPECT_EQ(status.getAo()->getName(), "ao");
}

TEST(DdsNestedEntity, AValueOfAnotherBindingIsCopiedThroughItsGetters) {
    // This object belongs to the zpb binding and has no DDS sample to copy from, so its values can
    // only be read through the shared interface.
    auto other = std::make_shared<vornif::zpb::AOFunctionImpl>();
    other->setName("n");
    other->setActive(true);
    other->setEnabled(true);
    other->setStatus("s");
    other->setMessage("m");
    other->setMessage_time("t");
    other->setSource("src");
    other->setLast_switch_time("l");

    impl::VornStatusTel status;
    status.setAo(other);
    // Every text is different, so strings copied into the wrong member would make the comparison
    // fail.
    dds::AOFunction expected{"n", true, true, "s", "m", "t", "src", "l"};
    EXPECT_EQ(status.getDdsSample().ao, expected);
}

TEST(DdsNestedEntity, OneStreamSetLeavesTheOthersAlone) {
    impl::VornNetworkPerformanceTel tel;
    auto stats = std::make_shared<impl::NetworkStreamStats>();
    stats->setData_transit(true);
    stats->setValid_packets(7);
    stats->setInvalid_packets(3);
    stats->setPeriod(0.5f);
    tel.setWx_sim_input_stream(stats);

    EXPECT_EQ(tel.getDdsSample().wx_sim_input_stream, stats->getDdsSample());
    // Starts from a default sample and changes the one stream, so comparing whole samples also
    // shows that no other member was touched.
    dds::VornNetworkPerformanceTel expected;
    expected.wx_sim_input_stream = stats->getDdsSample();
    EXPECT_EQ(tel.getDdsSample(), expected);
}

// Sets one value in each of two streams and one plain member, so the copy has to reach nested and
// direct members alike.
TEST(DdsNestedEntity, TheInterfaceCopyDeepCopiesEveryStreamIntoTheTargetsOwnChildren) {
    impl::VornNetworkPerformanceTel source;
    source.setQuality(true);
    source.getM4_input_stream()->setValid_packets(4);
    source.getPfs_output_stream()->setPeriod(2.0f);
    impl::VornNetworkPerformanceTel target;
    const auto targetChild = target.getM4_input_stream();

    static_cast<vornif::VornNetworkPerformanceTel&>(target) = source;
    EXPECT_EQ(target.getDdsSample(), source.getDdsSample());
    // The target keeps its child object and only the values arrive, which is why the pointer taken
    // earlier reads 4.
    EXPECT_EQ(target.getM4_input_stream(), targetChild);
    EXPECT_EQ(targetChild->getValid_packets(), 4u);
    EXPECT_NE(target.getM4_input_stream(), source.getM4_input_stream());

    const auto key = source.cloneKey();
    // The key clone holds defaults, although the source has values set.
    EXPECT_EQ(dynamic_cast<impl::VornNetworkPerformanceTel&>(*key).getDdsSample(), dds::VornNetworkPerformanceTel{});
    EXPECT_NE(key->getWx_sim_input_stream(), nullptr);
}

// Unlike the setters and the interface copy, a move hands over the child objects themselves along
// with the sample.
TEST(DdsNestedEntity, MoveAssignmentTakesTheChildrenWithTheSample) {
    impl::VornStatusTel source;
    source.getAo()->setName("moved");
    const auto sourceChild = source.getAo();
    const auto* sample = &source.getDdsSample();
    impl::VornStatusTel target;

    target = std::move(source);
    EXPECT_EQ(target.getAo(), sourceChild);
    EXPECT_EQ(&target.getDdsSample(), sample);
    // The source has no sample left, so its getters return null instead of making a new child.
    EXPECT_EQ(source.getAo(), nullptr);
    EXPECT_EQ(source.getTel_guiding(), nullptr);
}

// Children are made on first use; readers on several threads asking at once for the children
// of a fresh entity all get the one child of each member.
TEST(DdsNestedEntity, ThreadsAskingForAChildAtOnceGetTheSameOne) {
    // A child is made once per entity, so each round needs a fresh one to have the race again.
    for (int round = 0; round < 20; ++round) {
        impl::VornNetworkPerformanceTel tel;
        // Written directly into the sample, so no child exists yet when the threads start.
        tel.getDdsSample().pfs_output_stream.valid_packets = 9;
        std::atomic<bool> go{false};
        // Sized before the threads start: each writes its own element, and nothing is reallocated
        // under them.
        std::vector<std::shared_ptr<vornif::NetworkStreamStats>> seen(4);
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // The index is captured by value because the loop goes on changing it; the rest may be
            // captured by reference, as the threads are joined within the round.
            readers.emplace_back([&, i] {
                // Holds the threads back until all have been created, so that their first calls
                // fall close together.
                while (!go.load()) {
                }
                seen[i] = tel.getPfs_output_stream();
            });
        }
        go = true;
        // Joining makes the threads' writes to seen visible to the checks below.
        for (auto& reader : readers) {
            reader.join();
        }
        for (const auto& child : seen) {
            ASSERT_NE(child, nullptr);
            EXPECT_EQ(child, tel.getPfs_output_stream());
            EXPECT_EQ(child->getValid_packets(), 9u);
        }
    }
}

// The child keeps the sample it views alive, so it can be read and written after the parent is
// destroyed. Its clone is checked as well, having been made while the parent still lived.
TEST(DdsNestedEntity, AChildOutlivesItsParentAndStaysReadable) {
    std::shared_ptr<vornif::AOFunction> child;
    std::unique_ptr<vornif::AOFunction> childClone;
    {
        impl::VornStatusTel status;
        status.getAo()->setLast_switch_time("yesterday");
        child = status.getAo();
        childClone = child->clone();
    }
    EXPECT_EQ(child->getLast_switch_time(), "yesterday");
    EXPECT_EQ(childClone->getLast_switch_time(), "yesterday");
    child->setSource("still writable");
    // Releases the child explicitly while the test is still running, after the write has shown
    // that its sample is still there.
    child.reset();
}

// Three levels share one sample here: the caller's unique_ptr owns it, the parent views it and the
// children view parts of it.
TEST(DdsNestedEntity, AParentViewingASampleHandsOutChildrenOfThatSample) {
    auto sample = std::make_unique<dds::VornStatusTel>();
    sample->m1_offload.message = "from the sample";
    {
        impl::VornStatusTel view{impl::VornStatusTel::SampleHolder(sample.get(), &noOpDeleter<dds::VornStatusTel>)};
        EXPECT_EQ(view.getM1_offload()->getMessage(), "from the sample");
        view.getM1_offload()->setMessage("through the child");
        dds::VornStatusTel incoming;
        incoming.ao.name = "assigned";
        const auto ao = view.getAo();
        // Overwrites the viewed sample in place, so the child fetched beforehand reads the new
        // name and the caller's sample has it after the view is gone.
        view = incoming;
        EXPECT_EQ(ao->getName(), "assigned");
    }
    EXPECT_EQ(sample->ao.name, "assigned");
}

} // namespace

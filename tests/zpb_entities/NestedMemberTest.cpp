// Members that are structures: children that view the parent's sub-messages.
#include <VornifZpbEntityCases.hpp>

#include <dov/kiv/KivException.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zpb_entities {
namespace {

using StatusCase = EntityCase<vornif::VornStatusTel>;
using AoCase = EntityCase<vornif::AOFunction>;
using NetworkCase = EntityCase<vornif::VornNetworkPerformanceTel>;

// Encoding does not ask for a complete entity: tests below call this on a parent with nothing set
// and still expect true. Completeness is checked on the way back in, by fromByteArray.
std::string bytesOf(const vornif::zpb::VornStatusTelImpl& entity) {
    std::string out;
    EXPECT_TRUE(entity.toByteArray(out));
    return out;
}

// Identity is compared by shared_ptr equality, so a getter that built a new view on each call
// would fail even if the values matched. The write is then checked twice, through a newly fetched
// child and through the parent's bytes.
TEST(NestedMember, GetterHandsOutTheSameChildWhichWritesIntoTheParent) {
    vornif::zpb::VornStatusTelImpl parent;
    auto child = parent.getTel_guiding();
    EXPECT_EQ(parent.getTel_guiding(), child);
    // Taken after the child exists, so that a difference further down can only come from setName
    // and not from making the child.
    const std::string before = bytesOf(parent);

    child->setName("guiding");
    EXPECT_EQ(parent.getTel_guiding()->getName(), "guiding");
    EXPECT_NE(bytesOf(parent), before);
}

// The numbers given to fill are seeds that select a set of values: the same seed gives the same
// values again, another seed gives others.
TEST(NestedMember, SetterCopiesDeeplyIntoTheExistingChild) {
    vornif::zpb::VornStatusTelImpl parent;
    auto earlier = parent.getAo();
    auto source = std::make_shared<vornif::zpb::AOFunctionImpl>();
    AoCase::fill(*source, 3);

    parent.setAo(source);
    // The setter fills the child handed out earlier instead of replacing it, so a holder of the
    // old pointer sees the new values.
    EXPECT_EQ(parent.getAo(), earlier);
    AoCase::expectSame(*earlier, *source);

    // Changing the source afterwards tells a copy from a kept pointer: had the parent kept the
    // source, it would now show the values of seed 4. As the source no longer holds the values of
    // seed 3, they are rebuilt in a separate object for the comparison.
    AoCase::fill(*source, 4);
    vornif::zpb::AOFunctionImpl expected;
    AoCase::fill(expected, 3);
    AoCase::expectSame(*parent.getAo(), expected);
}

// Here the argument of the setter is the very child it writes to, so clearing the child before
// reading the argument would lose the name "ao". The setter also writes each member it reads,
// which turns members that were never set into present ones with their default values. That is why
// a parent with so few explicit values can be parsed at the end.
TEST(NestedMember, SettingAChildFromItselfKeepsItsValuesAndCompletesIt) {
    vornif::zpb::VornStatusTelImpl parent;
    parent.setQuality(true);
    parent.setSim(false);
    parent.setStatus("ok");
    // This child has had nothing set. Passing it through the setter is what makes its members
    // present; without this step the parse at the end would be refused.
    parent.setTel_guiding(parent.getTel_guiding());
    parent.setGp_centering(parent.getGp_centering());
    parent.setM1_offload(parent.getM1_offload());
    parent.getAo()->setName("ao");
    parent.setAo(parent.getAo());

    EXPECT_EQ(parent.getAo()->getName(), "ao");
    // The parse serves as the check for completeness, since it returns false when a required
    // member is absent at any depth.
    vornif::zpb::VornStatusTelImpl parsed;
    EXPECT_TRUE(parsed.fromByteArray(bytesOf(parent)));
}

// The exception has to come before any write, so the name set beforehand must still be there after
// both refused calls. The second entity type shows that the rule is not special to one class.
TEST(NestedMember, RefusesAnEmptyArgumentWithoutTouchingTheChild) {
    vornif::zpb::VornStatusTelImpl parent;
    parent.getTel_guiding()->setName("kept");
    EXPECT_THROW(parent.setTel_guiding(nullptr), dov::kiv::DataEntityNullException);
    EXPECT_THROW(parent.setAo(nullptr), dov::kiv::DataEntityNullException);
    vornif::zpb::VornNetworkPerformanceTelImpl network;
    EXPECT_THROW(network.setWx_sim_input_stream(nullptr), dov::kiv::DataEntityNullException);
    EXPECT_EQ(parent.getTel_guiding()->getName(), "kept");
}

// A parse replaces the values below children that callers may already hold. Both children are
// therefore taken before the parse, and the comparisons afterwards go through those old pointers:
// they must be the same objects and show the new values.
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
    // Reading through the pointer from before the parse would reveal a child still looking at
    // storage that the parse has replaced.
    EntityCase<vornif::TelFunction>::expectSame(*guiding, *source.getTel_guiding());
    AoCase::expectSame(*ao, *source.getAo());

    // The same rule is checked on an entity of another type and through the overload that takes a
    // pointer and a size.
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

// A refused parse may still have changed the parent, so its nested members cannot be relied on
// afterwards. Copying a complete entity into it must bring each of them back into the encoding,
// while the child taken before the failure stays the same object.
TEST(NestedMember, SetterAfterAFailedParseMakesTheMemberPresentAgain) {
    vornif::zpb::VornStatusTelImpl parent;
    StatusCase::fill(parent, 1);
    auto ao = parent.getAo();
    EXPECT_FALSE(parent.fromByteArray(std::string("\x08\x01", 2)));

    vornif::zpb::VornStatusTelImpl complete;
    StatusCase::fill(complete, 1);
    // If the copy only wrote into a child that had lost its connection to the parent, the getters
    // could look right while the bytes lacked the member. The parse below catches that, because it
    // works from the bytes alone.
    parent.copy(complete);
    EXPECT_EQ(parent.getAo(), ao);
    vornif::zpb::VornStatusTelImpl parsed;
    ASSERT_TRUE(parsed.fromByteArray(bytesOf(parent)));
    StatusCase::expectSame(parsed, complete);
}

// The child shares ownership of whatever it views. Both parents are destroyed at the end of the
// inner block, so from there on the two pointers declared outside it must keep the values alive by
// themselves.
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
    // Writing must work as well as reading, so the storage has to remain usable and not just hold
    // old contents.
    ao->setName("still writable");
    EXPECT_EQ(ao->getName(), "still writable");
}

// The source is filled first, so the empty name in the key shows that cloneKey leaves nested
// values behind and does not merely copy an empty entity.
TEST(NestedMember, CloneKeyHasEveryNestedMemberPresentAndEmpty) {
    vornif::zpb::VornStatusTelImpl parent;
    StatusCase::fill(parent, 0);
    auto key = parent.cloneKey();
    ASSERT_TRUE(key->getAo());
    EXPECT_EQ(key->getAo()->getName(), "");
    // The length 8 is needed because the literal contains zero bytes: without it the string would
    // end at the first one and hold a single byte. The cast to a reference throws std::bad_cast if
    // the key is of another class, so it cannot yield a null to be dereferenced.
    EXPECT_EQ(bytesOf(dynamic_cast<vornif::zpb::VornStatusTelImpl&>(*key)),
              std::string("\x22\x00\x2A\x00\x32\x00\x3A\x00", 8));
}


// Children are made when first asked for. Whatever filled the parent before (a parse of either
// form, a copy from this binding or another, a clone), a child taken only afterwards views the
// member's current values and writes into the parent's encoding.
constexpr unsigned LATE_SEED = 6;

// One way of filling a parent. The name becomes the suffix of the test name, so it must be unique
// and made of characters that GoogleTest accepts there. A function added here must not ask its
// target for a child, or the child would no longer be taken late.
struct FirstUseCase {
    const char* name;
    std::function<std::unique_ptr<vornif::zpb::VornNetworkPerformanceTelImpl>(
        const vornif::zpb::VornNetworkPerformanceTelImpl& source)>
        fillFrom;
};

class ChildFirstTakenLate : public ::testing::TestWithParam<FirstUseCase> {};

// After the values have been compared, one child is changed and the parent encoded and parsed
// again. A child that held its own copy of the values would pass the comparison but fail this
// second part, since its write would not reach the bytes.
TEST_P(ChildFirstTakenLate, ShowsTheFilledValuesAndWritesIntoTheParent) {
    vornif::zpb::VornNetworkPerformanceTelImpl source;
    NetworkCase::fill(source, LATE_SEED);
    const auto filled = GetParam().fillFrom(source);

    NetworkCase::expectSame(*filled, source);
    auto stream = filled->getGp3_wfs_input_stream();
    EXPECT_EQ(filled->getGp3_wfs_input_stream(), stream);
    // Adding one gives a value that differs from the filled one whatever the seed produced.
    stream->setValid_packets(source.getGp3_wfs_input_stream()->getValid_packets() + 1);
    std::string bytes;
    ASSERT_TRUE(filled->toByteArray(bytes));
    vornif::zpb::VornNetworkPerformanceTelImpl parsed;
    ASSERT_TRUE(parsed.fromByteArray(bytes));
    // The expected value is read from the source only now, which also shows that the source was
    // left alone. With a count of n, the parsed value is n+1; had the two entities shared the
    // child, the source would hold n+1 as well and the check would ask for n+2.
    EXPECT_EQ(parsed.getGp3_wfs_input_stream()->getValid_packets(),
              source.getGp3_wfs_input_stream()->getValid_packets() + 1);
}

// Uses EXPECT because ASSERT returns without a value on failure and so compiles only in functions
// returning void. The lambdas below use EXPECT for the same reason.
std::string networkBytes(const vornif::zpb::VornNetworkPerformanceTelImpl& entity) {
    std::string out;
    EXPECT_TRUE(entity.toByteArray(out));
    return out;
}

// The lambdas run inside the test body, not during registration, so a failed EXPECT in one of them
// counts against the case that is running.
INSTANTIATE_TEST_SUITE_P(
    NestedMember, ChildFirstTakenLate,
    ::testing::Values(
        FirstUseCase{"ParseOfAString",
                     [](const vornif::zpb::VornNetworkPerformanceTelImpl& source) {
                         auto target = std::make_unique<vornif::zpb::VornNetworkPerformanceTelImpl>();
                         EXPECT_TRUE(target->fromByteArray(networkBytes(source)));
                         return target;
                     }},
        FirstUseCase{"ParseOfARange",
                     [](const vornif::zpb::VornNetworkPerformanceTelImpl& source) {
                         // Kept in a variable so that data() and size() refer to the same string
                         // and it lives until the parse has returned.
                         const std::string bytes = networkBytes(source);
                         auto target = std::make_unique<vornif::zpb::VornNetworkPerformanceTelImpl>();
                         EXPECT_TRUE(target->fromByteArray(bytes.data(), bytes.size()));
                         return target;
                     }},
        FirstUseCase{"ParseAfterAFailedOne",
                     [](const vornif::zpb::VornNetworkPerformanceTelImpl& source) {
                         auto target = std::make_unique<vornif::zpb::VornNetworkPerformanceTelImpl>();
                         // The refused parse comes first, on the same target, so the good parse
                         // has to recover from whatever state it left.
                         EXPECT_FALSE(target->fromByteArray(std::string("\x08\x01", 2)));
                         EXPECT_TRUE(target->fromByteArray(networkBytes(source)));
                         return target;
                     }},
        FirstUseCase{"CopyOfThisBinding",
                     [](const vornif::zpb::VornNetworkPerformanceTelImpl& source) {
                         auto target = std::make_unique<vornif::zpb::VornNetworkPerformanceTelImpl>();
                         target->copy(source);
                         return target;
                     }},
        FirstUseCase{"CopyOfAnotherImplementation",
                     [](const vornif::zpb::VornNetworkPerformanceTelImpl& source) {
                         // The plain entity is filled from the seed and not from the source, so
                         // both must use LATE_SEED. The comparison confirms that they agree before
                         // the copy is judged by it.
                         NetworkCase::Plain plain;
                         NetworkCase::fill(plain, LATE_SEED);
                         NetworkCase::expectSame(plain, source);
                         auto target = std::make_unique<vornif::zpb::VornNetworkPerformanceTelImpl>();
                         target->copy(plain);
                         return target;
                     }},
        FirstUseCase{"CloneOfAParsedSample",
                     [](const vornif::zpb::VornNetworkPerformanceTelImpl& source) {
                         // This entity is destroyed when the lambda returns, so the clone must own
                         // its values and not refer to those of the entity it came from.
                         vornif::zpb::VornNetworkPerformanceTelImpl received;
                         EXPECT_TRUE(received.fromByteArray(networkBytes(source)));
                         // The clone is returned through a more general pointer type. release()
                         // gives up ownership so that the new unique_ptr of the concrete type
                         // becomes the only owner.
                         auto cloned = received.clone();
                         return std::unique_ptr<vornif::zpb::VornNetworkPerformanceTelImpl>(
                             dynamic_cast<vornif::zpb::VornNetworkPerformanceTelImpl*>(cloned.release()));
                     }}),
    [](const ::testing::TestParamInfo<FirstUseCase>& info) { return std::string(info.param.name); });

// A failed parse may leave nested members absent; a child first taken afterwards must still
// write into a sub-message that the next encoding carries.
TEST(NestedMember, ChildFirstTakenAfterAFailedParseWritesIntoTheEncoding) {
    // No child is requested from this entity before the failure, unlike in the earlier test that
    // holds one across it. The successful parse first gives it the nested members that the refused
    // one may then drop.
    vornif::zpb::VornStatusTelImpl received;
    vornif::zpb::VornStatusTelImpl first;
    StatusCase::fill(first, 3);
    ASSERT_TRUE(received.fromByteArray(bytesOf(first)));
    EXPECT_FALSE(received.fromByteArray(std::string("\x08\x01", 2)));

    vornif::zpb::VornStatusTelImpl complete;
    StatusCase::fill(complete, 4);
    // Different values from those parsed first (seed 4 after seed 3), so anything left over from
    // the first parse shows up in the comparison.
    StatusCase::fill(received, 4);
    vornif::zpb::VornStatusTelImpl parsed;
    ASSERT_TRUE(parsed.fromByteArray(bytesOf(received)));
    StatusCase::expectSame(parsed, complete);
}

// Readers on several threads may ask a received sample for its children at once (a most-recent
// value is shared by every reader) while others encode it: all get the one child of each
// member, and making a child writes nothing the others read.
TEST(NestedMember, ThreadsAskingForChildrenAtOnceGetTheSameOnesWhileOthersEncode) {
    // Each round starts six threads on one received sample: four fetch two children each and two
    // encode. The test then compares the pointers with each other's and the bytes with the
    // original.
    vornif::zpb::VornNetworkPerformanceTelImpl source;
    NetworkCase::fill(source, 8);
    const std::string bytes = networkBytes(source);
    // A child is made only once per sample, so one sample offers a single chance for the threads
    // to collide. Twenty rounds with a new sample each give twenty chances.
    for (int round = 0; round < 20; ++round) {
        vornif::zpb::VornNetworkPerformanceTelImpl received;
        ASSERT_TRUE(received.fromByteArray(bytes));
        // Going through a const reference restricts the threads to const methods, which are the
        // ones that readers may call at once.
        const vornif::zpb::VornNetworkPerformanceTelImpl& shared = received;
        // The threads spin on this flag so that they start their calls together, and not one after
        // another as each is created.
        std::atomic<bool> go{false};
        // Each thread writes only the slot with its own index. The vectors get their full size
        // here and never grow while the threads run, so the slots need no lock.
        std::vector<std::shared_ptr<vornif::NetworkStreamStats>> pfs(4);
        std::vector<std::shared_ptr<vornif::NetworkStreamStats>> m4(4);
        std::vector<std::string> encoded(2);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < pfs.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference, which holds because all threads are joined before these
            // variables go out of scope.
            threads.emplace_back([&, i] {
                while (!go.load()) {
                }
                pfs[i] = shared.getPfs_output_stream();
                m4[i] = shared.getM4_input_stream();
            });
        }
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) {
                }
                EXPECT_TRUE(shared.toByteArray(encoded[i]));
            });
        }
        go = true;
        // Joining comes before reading the slots: it makes the writes of the threads visible here,
        // as nothing else synchronises the vectors.
        for (auto& thread : threads) {
            thread.join();
        }
        for (std::size_t i = 0; i < pfs.size(); ++i) {
            // Stops the test before the pointer is dereferenced further down.
            ASSERT_NE(pfs[i], nullptr);
            EXPECT_EQ(pfs[i], received.getPfs_output_stream());
            EXPECT_EQ(m4[i], received.getM4_input_stream());
            EXPECT_EQ(pfs[i]->getValid_packets(), source.getPfs_output_stream()->getValid_packets());
        }
        for (const auto& out : encoded) {
            // The bytes must be identical, not merely parse to equal values, so making a child
            // while encoding runs may not leave a trace in them.
            EXPECT_EQ(out, bytes);
        }
    }
}

} // namespace
} // namespace zpb_entities
